/*
 * Builds one seed list by passing the same vector through eight helpers in a fixed order, then
 * returns it.
 */
#include "tests/fuzz/Seeds.h"

namespace seeds {

std::vector<Seed> AllSeeds()
{
    std::vector<Seed> all;
    AddTqpBatchSeeds(all);
    AddTypedMessageSeeds(all);
    AddDataReplySeeds(all);
    AddClientReplySeeds(all);
    AddDaemonPacketSeeds(all);
    AddStringsFileSeeds(all);
    AddWorkstationReaderSeeds(all);
    AddWorkstationPushSeeds(all);
    return all;
}

} // namespace seeds
