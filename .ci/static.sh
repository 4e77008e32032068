#!/usr/bin/env bash
# Static analysis (tools/static_analysis.sh): clang-format, clang-tidy and
# cppcheck over the tool and the simulator; any finding fails the step.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The tool and the simulator's packages (for the compilation database), and
# the analysers.
tools/deps.sh demo clang-format clang-tidy cppcheck
cmake --workflow --preset static
