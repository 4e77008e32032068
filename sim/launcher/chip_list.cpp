#include "sim/launcher/chip_list.h"
#include "sim/model/chip_models.h"

#include <string>

namespace kvxsim::launcher {

void list_chips(std::FILE* out, const char* indent) {
    for (const ChipModel& chip : chip_catalogue()) {
        std::fprintf(out, "%s0x%04X %s %s %s\n", indent, chip.id, std::string(chip.name).c_str(),
                     std::string(protocol_name(chip.protocol)).c_str(), family_name(chip).c_str());
    }
}

}  // namespace kvxsim::launcher
