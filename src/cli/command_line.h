// The tool's entry point, callable from tests as well as from main().
#pragma once

// Returns 0 or -1 (255 to the shell).
int kvxflash_main(int argc, char** argv);
