#include "pellorad/pellorad/HttpServer/ConnectionSlots.h"

int ConnectionSlots::count(Peer peer, bool installs) const
{
    int n = 0;
    for (const auto& [id, holder] : holders_)
        n += holder.peer == peer && (holder.phase == SlotPhase::Install) == installs;
    return n;
}

std::optional<ConnectionSlots::Id> ConnectionSlots::displaceable(std::optional<Peer> peer,
                                                                 const std::function<bool(int)>& headArrived) const
{
    std::optional<Id> chosen;
    const Holder* best = nullptr;
    for (const auto& [id, holder] : holders_) {
        if ((peer && holder.peer != *peer) || (holder.phase != SlotPhase::Idle && holder.phase != SlotPhase::Head))
            continue;
        if (headArrived && headArrived(holder.handle))
            continue;
        // Idle ones go first: they have had their answers.
        const bool better = !best || (holder.phase == SlotPhase::Idle && best->phase == SlotPhase::Head) ||
                            (holder.phase == best->phase && holder.since < best->since);
        if (better) {
            best = &holder;
            chosen = id;
        }
    }
    return chosen;
}

void ConnectionSlots::remove(std::map<Id, Holder>::iterator it)
{
    if (it->second.phase == SlotPhase::Install)
        --installs_;
    else
        --connections_;
    holders_.erase(it);
}

ConnectionSlots::Admission ConnectionSlots::admit(Peer peer, int handle, std::chrono::steady_clock::time_point now,
                                                  const std::function<bool(int)>& headArrived)
{
    Admission admission;
    std::optional<Id> victim;
    if (count(peer, false) >= limits_.connectionsPerPeer) {
        victim = displaceable(peer, headArrived);
        if (!victim)
            return admission;
    } else if (connections_ >= limits_.connections) {
        victim = displaceable(std::nullopt, headArrived);
        if (!victim)
            return admission;
    }
    if (victim) {
        const auto it = holders_.find(*victim);
        admission.displaced = it->second.handle;
        remove(it);
    }
    const Id id = next_++;
    holders_.emplace(id, Holder{peer, handle, SlotPhase::Head, now});
    ++connections_;
    admission.id = id;
    return admission;
}

bool ConnectionSlots::setPhase(Id id, SlotPhase phase, std::chrono::steady_clock::time_point now)
{
    const auto it = holders_.find(id);
    if (it == holders_.end())
        return true; // displaced meanwhile: its connection is ending
    Holder& holder = it->second;
    const bool wasInstall = holder.phase == SlotPhase::Install;
    const bool isInstall = phase == SlotPhase::Install;
    if (isInstall && !wasInstall) {
        if (installs_ >= limits_.installs || count(holder.peer, true) >= limits_.installsPerPeer)
            return false;
        ++installs_;
        --connections_;
    } else if (wasInstall && !isInstall) {
        --installs_;
        ++connections_;
    }
    holder.phase = phase;
    holder.since = now;
    return true;
}

void ConnectionSlots::release(Id id)
{
    const auto it = holders_.find(id);
    if (it != holders_.end())
        remove(it);
}
