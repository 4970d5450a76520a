/*
 * Turns the result of an update check into what the user sees: a message box after a check they
 * asked for, or one sentence for a notification. Both read the release item only when the result
 * says a newer one is out. A link goes through the same web-address test before its button is
 * made, again on the click and once more before the browser gets it.
 */
#include "UpdateBox.hpp"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <cctype>

namespace roomtrace::UpdateBox {

bool isWebLink(const std::string& link) { return Updater::isWebLink(link); }

bool openWebLink(const std::string& link) {
    if (!isWebLink(link)) return false;
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(link), QUrl::StrictMode));
}

QMessageBox* make(const UpdateCheck& result, const std::string& current,
                  std::function<void(const std::string&)> open) {
    // The box has no parent and is returned without being shown, so the caller has to show it and
    // owns it.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Stagewarden"), QString());
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(result.text(current)));
    // The text can be copied, never followed: a link is opened only through the button below.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (auto* label : box->findChildren<QLabel*>()) label->setOpenExternalLinks(false);
    box->setObjectName("updates");
    if (result.kind == UpdateCheck::Kind::newer && isWebLink(result.item->link)) {
        auto* page = box->addButton(QStringLiteral("Download Page"), QMessageBox::AcceptRole);
        // The lambda keeps its own copies of the link and of the callback, since the click can
        // come after the result is gone. An empty callback makes the click do nothing.
        QObject::connect(page, &QAbstractButton::clicked, box,
                         [open = std::move(open), link = result.item->link] {
                             if (open && isWebLink(link)) open(link);
                         });
        box->addButton(QMessageBox::Close);
    } else {
        box->addButton(QMessageBox::Ok);
    }
    return box;
}

std::string notice(const UpdateCheck& result, const std::string& current) {
    if (result.kind != UpdateCheck::Kind::newer) return result.text(current);
    const std::string& version = result.item->version;
    // Plain means 1 to 40 letters, digits or the five signs below: 1.4.0-rc1 is named, <b>2</b>
    // fails at its first character and gets the general wording.
    const bool plain = !version.empty() && version.size() <= 40 &&
                       std::all_of(version.begin(), version.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '_' || c == '~';
                       });
    return (plain ? "Stagewarden " + version + " is out" : std::string("A newer Stagewarden is out")) +
           " (you have " + current + ").";
}

}  // namespace roomtrace::UpdateBox
