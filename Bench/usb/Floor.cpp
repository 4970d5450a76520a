// The floor under any start of roomtrace-cli: a C++ program that does nothing but load the same shared
// libraries (the C++ runtime, SQLite, the zone library and ALSA) and exit.
#include <iostream>

int main() {
    std::cout << "";
    return 0;
}
