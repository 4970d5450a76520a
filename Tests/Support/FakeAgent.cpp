// Stands in for the background agent when a test registers it to start at login: it notes that it ran,
// its arguments and its session (detached from whoever started it, it has one of its own) in
// $HOME/agent-started, then ends.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    if (!home) return 1;
    std::ofstream out(std::string(home) + "/agent-started", std::ios::app);
    out << "pid " << ::getpid() << " session " << ::getsid(0) << " args";
    for (int i = 1; i < argc; ++i) out << " " << argv[i];
    out << "\n";
    return 0;
}
