#!/usr/bin/env python3
"""Writes the seed corpus of the image fuzz target: small PCI option ROMs
for the fuzzing sandbox's controller (PCI 1d0f:4a21) and near misses of
each check the loader makes. Run from this directory; the output is
committed under corpus/fuzz_image_flash."""
import os
import struct

VENDOR, DEVICE = 0x1D0F, 0x4A21
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_image_flash")


def option_rom(size=512, vendor=VENDOR, device=DEVICE, pcir=0x1C, length_units=None):
    rom = bytearray(size)
    rom[0:2] = b"\x55\xAA"
    rom[2] = (size // 512) & 0xFF if length_units is None else length_units
    struct.pack_into("<H", rom, 0x18, pcir)
    if pcir + 8 <= size:
        rom[pcir:pcir + 4] = b"PCIR"
        struct.pack_into("<HH", rom, pcir + 4, vendor, device)
    length = rom[2] * 512
    if 0 < length <= size:
        rom[length - 1] = (-sum(rom[:length - 1])) & 0xFF
    return bytes(rom)


SEEDS = {
    "valid_512": option_rom(),
    "valid_2k": option_rom(2048),
    "other_device": option_rom(device=0x4A22),
    "other_vendor": option_rom(vendor=0x1D10),
    "pcir_beyond_buffer": option_rom(pcir=0xFFF0),
    "pcir_at_last_word": option_rom(pcir=0xFFF8),
    "length_byte_zero": option_rom(length_units=0),
    "length_byte_max": option_rom(length_units=0xFF),
    # One byte short of the two blocks its header declares.
    "one_byte_short_of_its_length": option_rom(1023, length_units=2),
    "three_bytes": b"\x55\xAA\x01",
    "signature_only": b"\x55\xAA\x01\x00",
    "bad_signature": b"\x55\x00" + option_rom()[2:],
    "empty": b"",
    # One byte past the default buffer: the buffer grows to 65536 + 1024.
    "one_past_default_size": option_rom(65537, length_units=0x80),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
