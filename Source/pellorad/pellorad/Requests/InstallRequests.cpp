// A client's request to install a managed queue (type 15): answered at once, installed
// in the background, ended by push 16.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/Configuration.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"

#include <string>

bool HandleDownloadDriver(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketDownloadDriverSize))
        return false;
    auto request = RecordOf<PacketDownloadDriver>(packet);
    // The driver id is always the one stored for the queue, never the client's.
    const std::string queueId = PacketTextValue(request->fQueueID);
    CopyPacketText(request->fDriverID, PelloraGetValueForKey(QueueKey(kQueueDriverWord, queueId).c_str()));
    return ClientDownloadDriver(client, &request->fHeader, true);
}
