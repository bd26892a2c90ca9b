#pragma once
// What the tests read of the desktop's openers beyond the product's interface.
#include "quillfern/share_ui/system_browser.h"

#include <cstddef>

namespace quillfern {

class SystemBrowserTestAccess {
public:
    // How many of the desktop's openers still run: tests wait for their answers.
    static std::size_t runningDesktopOpeners() { return SystemBrowserReports::runningDesktopOpeners(); }
};

} // namespace quillfern
