#include "ui/src/window_main.h"

int main() { return sarvo::ui::window_main(); }
