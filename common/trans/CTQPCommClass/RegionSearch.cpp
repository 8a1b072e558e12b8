// Regions (16, 62) and the printer search (17): a first batch with counts,
// then one batch per item. Both halves of 62 and 17.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PlatformShims.h"
#include "common/trans/CTQPCommClass/PushShapes.h"

#include <algorithm>

namespace trans {

namespace {

// Lets a workstation look up regions and printers, and lets a server answer the region search and
// the printer search. performSearch and getRegions fetch a whole list in one call and store it in
// m_drivers, from where getSearchResult and getNextRegion hand it out one item per call, the last
// received first. SearchRegion fills the caller's vectors instead. Announced counts pass through
// itemsToRead before they drive a loop. On the server a request is read with the connection left
// open, and the matching send method answers on it and then releases it.
constexpr uint16_t kSearchRegionVersion = 1;
// Version 10 is the first whose request ends with a search method byte, and getSearchReq compares
// against this constant to decide whether to read it. Raising it would make the server skip that
// byte for version 10 workstations.
constexpr uint16_t kPrinterSearchVersion = 10;
constexpr uint16_t kRegionsVersion = 1;
// The search method this workstation asks for.
constexpr uint8_t kSearchMethod = 1;
// Items of one reply kept at most: the results a workstation asks for, and as
// many regions or ids; what a server announces beyond is not read.
constexpr int kMostItems = 20000;
// Record bytes of one search reply kept at most: each result can carry long texts.
constexpr size_t kMostResultBytes = 16u * 1024 * 1024;

// Takes the smallest of the announced count, the number asked for and kMostItems. Announced 500
// with 100 asked gives 100, announced 30000 with none asked gives 20000, and a negative
// announcement gives 0. An asked value of 0 or less counts as no wish, not as zero items.
int itemsToRead(int16_t announced, int asked = kMostItems)
{
    return std::min({shapes::announcedCount(announced), asked > 0 ? asked : kMostItems, kMostItems});
}

// The counterpart of writeSearchPrinter: the fields come in the same order and widths, so the two
// must change together. A record that ends early throws, and the unique_ptr then frees the
// half-filled printer.
std::unique_ptr<SearchPrinter> readSearchPrinter(CTQPMessage& r)
{
    auto p = std::make_unique<SearchPrinter>();
    p->id = r.getsInteger();
    p->idText = r.getString();
    p->name = r.getWString();
    p->location = r.getWString();
    p->comment = r.getWString();
    p->model = r.getWString();
    p->paper = r.getShort();
    p->duplex = static_cast<DuplexType>(r.getChar());
    p->colour = static_cast<ColorType>(r.getChar());
    p->quota = static_cast<Quota>(r.getChar());
    p->poolType = static_cast<PoolType>(r.getChar());
    p->flag = r.getChar() != 0;
    p->status = r.getChar();
    return p;
}

// A region batch: id, second number, name, and (command 62 only) the third.
CTQPRegionList readRegion(CTQPMessage& r, bool withThird)
{
    CTQPRegionList region;
    region.regionId = r.getsInteger();
    region.second = r.getsInteger();
    region.name = r.getWString();
    // Command 16 sends no third number, so reading it there would run past the record. The region
    // then keeps the third it was constructed with.
    if (withThird)
        region.third = r.getsInteger();
    return region;
}

} // namespace

// Writes one search result as readSearchPrinter expects it. It stands outside the unnamed
// namespace, so other source files can link to it, and a change of layout affects them too.
void writeSearchPrinter(CTQPMessage& r, const SearchPrinter& p)
{
    r.addInteger(static_cast<uint32_t>(p.id));
    r.addString(p.idText);
    r.addWString(p.name);
    r.addWString(p.location);
    r.addWString(p.comment);
    r.addWString(p.model);
    r.addShort(p.paper);
    r.addChar(p.duplex);
    r.addChar(p.colour);
    r.addChar(p.quota);
    r.addChar(p.poolType);
    r.addChar(p.flag ? 1 : 0);
    r.addChar(p.status);
}

// ---- workstation half ----

int CTQPWorkstationSends::SearchRegion(unsigned int field1, unsigned short field2, const std::wstring& path,
                                std::vector<CTQPRegionList>& regions, std::vector<int>& ids)
{
    Exchange how = shapes::named("SearchRegion");
    // The first function builds the request, the second handles the reply on the same connection.
    // The handler closes the connection itself on each path that returns.
    return requestReply(
        kCmdSearchRegion, kSearchRegionVersion, how,
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                r.addInteger(field1);
                r.addShort(field2);
                r.addWString(path);
            });
        },
        [&](CTQPMessage& reply, CTrans& transport) {
            // Both counts stand in the first batch, before any item, and all regions come before
            // the ids. The two loops depend on that order.
            const int regionCount = itemsToRead(reply.getsShort());
            const int idCount = itemsToRead(reply.getsShort());
            for (int i = 0; i < regionCount; ++i) {
                std::unique_ptr<CTQPMessage> item = shapes::receiveRecord(transport);
                if (!item) {
                    transport.closeConnection(0);
                    // A list that breaks off is emptied, so the caller does not take a part for
                    // the whole. This also removes what the vector held before the call, since
                    // items are appended to it.
                    regions.clear();
                    return 2;
                }
                regions.push_back(readRegion(*item, true));
                Sleep(5);
            }
            for (int i = 0; i < idCount; ++i) {
                std::unique_ptr<CTQPMessage> item = shapes::receiveRecord(transport);
                if (!item) {
                    transport.closeConnection(0);
                    // Only the ids are dropped here. The regions were already read in full and
                    // stay with the caller, although the result is 2.
                    ids.clear();
                    return 2;
                }
                ids.push_back(item->getsInteger());
            }
            transport.closeConnection(0);
            return 0;
        });
}

int CTQPWorkstationSends::performSearch(int& count, const std::wstring& user, const std::wstring& domain, int maximum,
                                 unsigned int regionId, const std::wstring& name, const std::wstring& location,
                                 const std::wstring& comment, const std::wstring& model, unsigned short paper,
                                 DuplexType duplex, ColorType colour, Quota quota, bool flag)
{
    count = 0;
    // Tells after the exchange whether the reply handler ran at all, which the result alone does
    // not show: 1 can mean a missing reply or a missing item.
    bool replied = false;
    Exchange how = shapes::named("performSearch");
    // Gives a missing first batch the same result, 1, as an item batch that does not arrive.
    how.missingReply = 1;
    const int result = requestReply(
        kCmdPrinterSearch, kPrinterSearchVersion, how,
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                r.addWString(user);
                r.addWString(domain);
                // The maximum is used twice: the server is told of it here, and itemsToRead
                // applies it again to the reply, so a server that ignores it cannot make the list
                // longer.
                r.addInteger(static_cast<uint32_t>(maximum));
                r.addInteger(regionId);
                r.addWString(name);
                r.addWString(location);
                r.addWString(comment);
                r.addWString(model);
                r.addShort(paper);
                r.addChar(duplex);
                r.addChar(colour);
                r.addChar(quota);
                r.addChar(0); // pool type: any
                r.addChar(flag ? 1 : 0);
                r.addChar(kSearchMethod);
            });
        },
        [&](CTQPMessage& reply, CTrans& transport) {
            replied = true;
            const int wanted = itemsToRead(reply.getsShort(), maximum);
            // Holds the number to be read while the loop runs. It becomes the number kept only
            // when the loop ends without a missing batch.
            count = wanted;
            // The previous search's results go only once a new reply has arrived, and resultsLeft
            // is reset with them so that it never points past the emptied list.
            m_drivers.results.clear();
            m_drivers.resultsLeft = 0;
            size_t bytes = 0;
            for (int i = 0; i < wanted; ++i) {
                std::unique_ptr<CTQPMessage> item = shapes::receiveRecord(transport);
                if (!item) {
                    transport.closeConnection(0);
                    return 1;
                }
                bytes += item->getMessageLen();
                // The record that crosses the limit is not kept and the search still succeeds with
                // fewer results. With records of 1000 bytes, 16777 fit into the 16777216 bytes
                // allowed, and count ends as 16777 even if 20000 were announced.
                if (bytes > kMostResultBytes)
                    break;
                m_drivers.results.push_back(readSearchPrinter(*item));
                // Updated after each item, so that results received before a missing batch or an
                // exception can still be handed out.
                m_drivers.resultsLeft = m_drivers.results.size();
            }
            count = static_cast<int>(m_drivers.results.size());
            transport.closeConnection(0);
            return 0;
        });
    // Without a reply the list of an earlier search is still stored. Setting the counter to 0
    // keeps getSearchResult from handing out those old results as new ones.
    if (!replied)
        m_drivers.resultsLeft = 0;
    return result;
}

// Hands out one stored result per call and returns 1, or returns 0 with the parameters untouched
// when none is left. Three results come with positions 3, 2 and 1, and the fourth call returns 0.
int CTQPWorkstationSends::getSearchResult(int& position, unsigned int& id, std::string& idText, std::wstring& name,
                                   std::wstring& location, std::wstring& comment, std::wstring& model,
                                   unsigned short& paper, DuplexType& duplex, ColorType& colour, Quota& quota,
                                   PoolType& poolType, bool& flag, short& status)
{
    // The second test keeps the index inside the list should the counter and the list ever
    // disagree.
    if (m_drivers.resultsLeft == 0 || m_drivers.resultsLeft > m_drivers.results.size())
        return 0;
    const SearchPrinter& p = *m_drivers.results[m_drivers.resultsLeft - 1];
    position = static_cast<int>(m_drivers.resultsLeft);
    id = static_cast<unsigned int>(p.id);
    idText = p.idText;
    name = p.name;
    location = p.location;
    comment = p.comment;
    model = p.model;
    paper = p.paper;
    duplex = p.duplex;
    colour = p.colour;
    quota = p.quota;
    poolType = p.poolType;
    flag = p.flag;
    status = p.status;
    // Only the counter moves. The printers stay stored until the next search that gets a reply.
    --m_drivers.resultsLeft;
    return 1;
}

int CTQPWorkstationSends::getRegions(short& count, unsigned int field2, short field3)
{
    Exchange how = shapes::named("getRegions");
    return requestReply(
        kCmdRegions, kRegionsVersion, how,
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                r.addChar(0);
                r.addInteger(field2);
                r.addShort(static_cast<uint16_t>(field3));
            });
        },
        [&](CTQPMessage& reply, CTrans& transport) {
            // The caller gets the count as announced, while the loop uses the bounded one: an
            // announced -1 leaves count at -1 and reads nothing.
            count = reply.getsShort();
            const int wanted = itemsToRead(count);
            m_drivers.regionsLeft = static_cast<size_t>(wanted);
            for (int i = 0; i < wanted; ++i) {
                std::unique_ptr<CTQPMessage> item = shapes::receiveRecord(transport);
                if (!item) {
                    transport.closeConnection(0);
                    return 2;
                }
                m_drivers.regions.push_back(readRegion(*item, false));
            }
            transport.closeConnection(0);
            return 0;
        });
}

// Hands out the regions stored by getRegions from the last to the first, and returns false with
// the parameters untouched when none is left.
bool CTQPWorkstationSends::getNextRegion(unsigned int& regionId, unsigned int& second, std::wstring& name)
{
    // The counter is set before the items are read, so it can exceed the list when getRegions
    // broke off. With 5 expected and 3 held, nothing is handed out.
    if (m_drivers.regionsLeft == 0 || m_drivers.regionsLeft > m_drivers.regions.size())
        return false;
    const CTQPRegionList& region = m_drivers.regions[m_drivers.regionsLeft - 1];
    regionId = static_cast<unsigned int>(region.regionId);
    second = static_cast<unsigned int>(region.second);
    name = region.name;
    --m_drivers.regionsLeft;
    return true;
}

// ---- server half ----

int CTQPServerSide::getSearchRegion(unsigned int& field1, unsigned short& field2, std::wstring& path)
{
    // The lowest version is 0, so no version is turned away. The connection is not released,
    // because sendSearchRegion answers on it.
    return readAccepted(shapes::serverParser(0, 0xFFFF, false), [&](CTQPMessage& record, uint16_t) {
        field1 = record.getInteger();
        field2 = record.getShort();
        path = record.getWString();
        return 0;
    });
}

int CTQPServerSide::sendSearchRegion(const std::vector<CTQPRegionList>& regions, const std::vector<int>& ids)
{
    CTrans& transport = keptTransport();
    // The reader learns both counts from this one batch and then waits for exactly one batch per
    // item, so nothing else may be sent in between.
    shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) {
                          r.addShort(static_cast<uint16_t>(regions.size()));
                          r.addShort(static_cast<uint16_t>(ids.size()));
                      }));
    for (const CTQPRegionList& region : regions) {
        shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) {
                              r.addInteger(static_cast<uint32_t>(region.regionId));
                              r.addInteger(static_cast<uint32_t>(region.second));
                              r.addWString(region.name);
                              // The third number is always written, as SearchRegion reads its
                              // regions with it.
                              r.addInteger(static_cast<uint32_t>(region.third));
                          }));
    }
    for (int id : ids)
        shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) { r.addInteger(static_cast<uint32_t>(id)); }));
    releaseKept();
    return 0;
}

int CTQPServerSide::getSearchReq(SearchPrinter& criteria, std::wstring& user, std::wstring& domain,
                                unsigned int& maximum, QueueSearchMethod& method)
{
    return readAccepted(shapes::serverParser(1, 0xFFFF, false), [&](CTQPMessage& record, uint16_t version) {
        user = record.getWString();
        domain = record.getWString();
        maximum = record.getInteger();
        // This place in the request holds the region id that performSearch sends, so for a search
        // criteria.id names a region, not a printer. The idText and status of criteria are not
        // part of the request and stay as they were.
        criteria.id = record.getsInteger();
        criteria.name = record.getWString();
        criteria.location = record.getWString();
        criteria.comment = record.getWString();
        criteria.model = record.getWString();
        criteria.paper = record.getShort();
        criteria.duplex = static_cast<DuplexType>(record.getChar());
        criteria.colour = static_cast<ColorType>(record.getChar());
        criteria.quota = static_cast<Quota>(record.getChar());
        criteria.poolType = static_cast<PoolType>(record.getChar());
        criteria.flag = record.getChar() != 0;
        // Requests before version 10 carry no method byte, so one is assumed: 0 for version 9 and
        // 1 for anything older.
        if (version >= kPrinterSearchVersion)
            method = static_cast<QueueSearchMethod>(record.getChar());
        else
            method = static_cast<QueueSearchMethod>(version == 9 ? 0 : 1);
        return 0;
    });
}

int CTQPServerSide::sendSearchReq(const std::vector<std::unique_ptr<SearchPrinter>>& results, bool pause)
{
    CTrans& transport = keptTransport();
    shapes::sendAlone(transport,
                      buildRecord(1, [&](CTQPMessage& r) { r.addShort(static_cast<uint16_t>(results.size())); }));
    // The number of batches must equal the count just sent, so each result is written without
    // skipping. The pointers are dereferenced directly and must not be null.
    for (const auto& result : results) {
        shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) { writeSearchPrinter(r, *result); }));
        if (pause)
            Sleep(50);
    }
    // Released only after the last result, since all batches travel on the connection kept from
    // the request.
    releaseKept();
    return 0;
}

} // namespace trans
