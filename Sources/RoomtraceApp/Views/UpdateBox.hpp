#pragma once

#include <functional>
#include <string>

#include "Updater.hpp"

class QMessageBox;

namespace roomtrace::UpdateBox {

// Whether the link is a web address (http or https), the only kind the application opens.
bool isWebLink(const std::string& link);
// Opens a download page in the browser; anything but a web address (a local file, a program) is left
// alone. Says whether it was opened.
bool openWebLink(const std::string& link);

// The box a check the user asked for ends in. Texts from the feed are shown as plain text, never as
// markup with links of its own; "Download Page" (for a newer release with a web link) calls `open`.
QMessageBox* make(const UpdateCheck& result, const std::string& current,
                  std::function<void(const std::string&)> open = openWebLink);

// The tray notification after an automatic check found a newer release. It names the version only when
// that is a plain version text, since some notification servers read markup in what they show.
std::string notice(const UpdateCheck& result, const std::string& current);

}  // namespace roomtrace::UpdateBox
