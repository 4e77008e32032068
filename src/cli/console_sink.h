// Console rendering of the engine's reports, with the progress bar.
#pragma once

// Last progress value seen; 0 before each controller and after each phase.
extern int progress_mark;

void console_report_sink(unsigned kind, int value, const char* text);
