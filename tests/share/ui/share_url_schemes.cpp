// Linked into every test binary that builds the sharing section's pages: WebEngine takes the map
// page's URL schemes only before the application object exists.
#include "quillfern/share_ui/share_library_map.h"

extern "C" void quillfernTestBeforeApplication()
{
    quillfern::registerShareUrlSchemes();
}
