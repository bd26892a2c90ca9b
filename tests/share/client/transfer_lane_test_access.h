#pragma once
// What the tests read of the transfer lane beyond its interface.
#include "quillfern/share/transfer_lane.h"

namespace quillfern {

class CorvelTransferLaneTestAccess {
public:
    // The most bytes of a request that waited at one time in a connection's own buffers (handed to
    // its socket, not yet taken by the network), since the last reset.
    static qint64 mostHeldRequestBytes(CorvelTransferLane& lane) { return lane.mostHeldRequestBytes_.load(); }
    static void resetMostHeldRequestBytes(CorvelTransferLane& lane) { lane.mostHeldRequestBytes_.store(0); }
};

} // namespace quillfern
