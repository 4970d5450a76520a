#pragma once

#include <string>
#include <string_view>

namespace roomtrace {

// Decodes a byte stream that arrives in pieces as UTF-8 text. A character whose bytes are split between
// two pieces is held back until its last byte has come, so it reads whole; invalid sequences become
// U+FFFD.
class Utf8Stream {
  public:
    // The text of the complete characters seen so far that were not returned yet.
    std::string decode(std::string_view bytes);
    // The end of the stream: an unfinished character held back becomes U+FFFD.
    std::string finish();

  private:
    std::string held_;
};

}  // namespace roomtrace
