#pragma once

#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace roomtrace {

// Standard output of a program whose printed lines are its result. For as long as it lives, std::cout
// writes to the standard output descriptor through it, and the first write that fails is kept with its
// reason: output that could not be written (a full disk, a closed file) is a failure like any other.
// Make it before anything that wraps std::cout, so that it is the one that writes.
class StandardOutput {
  public:
    StandardOutput();
    ~StandardOutput();
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    // Flushes everything printed and gives the exit status: `status` when all of it was written, else 1.
    // A failure is reported on standard error as "<program>: write error: <reason>"; a reader that closed
    // its end of a pipe wanted no more, so that ends quietly, with status 1 as well.
    int finish(std::string_view program, int status);

  private:
    class Buffer : public std::streambuf {
      public:
        int error = 0;  // the errno of the first failed write

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;
        int sync() override;

      private:
        void write();
        std::string pending_;
    };
    Buffer buffer_;
    std::streambuf* old_;
};

}  // namespace roomtrace
