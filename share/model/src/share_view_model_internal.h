#pragma once
// Helpers shared by the view model's source files.
#include <QString>

#include <exception>

namespace quillfern {

// The user-visible text of an operation's error; `lostSession` tells whether it was notAuthenticated.
QString errorDescription(const std::exception_ptr& error, bool* lostSession = nullptr);

} // namespace quillfern
