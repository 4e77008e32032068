/*
 * Turns every nonzero result of kvxflash_main into exit status 255.
 */
#include "cli/command_line.h"

int main(int argc, char** argv) {
    return kvxflash_main(argc, argv) == 0 ? 0 : 255;
}
