#pragma once
// Helpers shared by the view model's source files.
#include <QString>

#include <exception>
#include <filesystem>

namespace quillfern {

// The user-visible text of an operation's error; `lostSession` tells whether it was notAuthenticated.
QString errorDescription(const std::exception_ptr& error, bool* lostSession = nullptr);
// Whether `file` names an entry directly inside `folder` (both resolved through symlinks).
bool isDirectChild(const std::filesystem::path& file, const std::filesystem::path& folder);

} // namespace quillfern
