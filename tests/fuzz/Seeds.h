// The seed inputs of every fuzz target (make_seeds.cpp writes them to the corpus).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace seeds {

struct Seed {
    std::string target;  // fuzz target, e.g. "tqp_batch"
    std::string name;    // file name after "seed-"
    std::vector<uint8_t> bytes;
};

std::vector<Seed> AllSeeds();

// Per target (SeedsTrans.cpp, SeedsLocal.cpp, SeedsStrings.cpp).
void AddTqpBatchSeeds(std::vector<Seed>& out);
void AddTypedMessageSeeds(std::vector<Seed>& out);
void AddDataReplySeeds(std::vector<Seed>& out);
void AddClientReplySeeds(std::vector<Seed>& out);
void AddDaemonPacketSeeds(std::vector<Seed>& out);
void AddStringsFileSeeds(std::vector<Seed>& out);
void AddWorkstationReaderSeeds(std::vector<Seed>& out);

} // namespace seeds
