// One search result as getSearchResult hands it out, for the tests and fuzz targets
// that read a printer search.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <string>

namespace commtest {

struct SearchResult {
    int got = 0; // getSearchResult's result: 1 handed out, 0 none left
    int position = 0;
    unsigned int id = 0;
    std::string idText;
    std::wstring name, location, comment, model;
    unsigned short paper = 0;
    trans::DuplexType duplex{};
    trans::ColorType colour{};
    trans::Quota quota{};
    trans::PoolType pool{};
    bool flag = false;
    short status = 0;
};

inline SearchResult nextSearchResult(trans::CTQPCommClass& c)
{
    SearchResult r;
    r.got = c.getSearchResult(r.position, r.id, r.idText, r.name, r.location, r.comment, r.model, r.paper, r.duplex,
                              r.colour, r.quota, r.pool, r.flag, r.status);
    return r;
}

} // namespace commtest
