/*
 * Builds the lpadmin command lines for making and removing queues without running them, so the
 * caller can set up output capture first.
 */
#include "pellorad/pellorad/Install/QueueCommands.h"

#include "Common/DeviceUri.h"
#include "Common/ManagedQueueCommand.h"

namespace {

// The description's path ends in the test queue's id, as ManagedPPDPath would form it; change both
// together.
constexpr char kTestQueueName[] = "Omrel_mac";
constexpr char kTestQueueId[] = "42D062F7-443E-11E2-8E0B-000C2958810F";
constexpr char kTestQueueDriverId[] = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
constexpr char kTestQueuePPD[] = "/var/pellora/ppd/42D062F7-443E-11E2-8E0B-000C2958810F";

} // namespace

platform::ProcessRunner ManagedQueueCreationCommand(const std::string& name, const std::string& queueId,
                                                    const std::string& driverId, const std::string& ppdPath)
{
    return platform::ProcessRunner(
        kLpadminProgram,
        ManagedQueueCreationArguments({name, name, DeviceUriText({"0.0.0.0", "0", queueId, driverId}), ppdPath}));
}

platform::ProcessRunner TestQueueCreationCommand()
{
    return platform::ProcessRunner(
        kLpadminProgram,
        ManagedQueueCreationArguments({kTestQueueName, "Omrel mac",
                                       DeviceUriText({"0.0.0.0", "5000", kTestQueueId, kTestQueueDriverId}),
                                       kTestQueuePPD}));
}

platform::ProcessRunner QueueRemovalCommand(const std::string& name)
{
    return platform::ProcessRunner(kLpadminProgram, QueueRemovalArguments(name));
}
