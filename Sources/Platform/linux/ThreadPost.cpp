#include "Platform/linux/ThreadPost.hpp"

#include <QMetaObject>
#include <QObject>

namespace roomtrace {

ThreadPost::ThreadPost() : receiver_(std::make_unique<QObject>()) {}

ThreadPost::~ThreadPost() = default;

void ThreadPost::post(std::function<void()> work) const {
    QMetaObject::invokeMethod(receiver_.get(), std::move(work), Qt::QueuedConnection);
}

}  // namespace roomtrace
