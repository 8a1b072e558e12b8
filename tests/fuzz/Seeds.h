// The seed inputs of every fuzz target (make_seeds.cpp writes them to the corpus).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trans {
class CTQPMessage;
}

namespace seeds {

struct Seed {
    std::string target;  // fuzz target, e.g. "tqp_batch"
    std::string name;    // file name after the prefix
    std::vector<uint8_t> bytes;
    std::string prefix = "seed-";  // "regress-" for an input a fixed fault is kept by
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
// The server pushes a workstation's listener reads (SeedsWorkstationPushes.cpp).
void AddWorkstationPushSeeds(std::vector<Seed>& out);

// The bytes CTrans::sendMessages puts on the wire for these records (SeedsTrans.cpp).
std::vector<uint8_t> Batch(std::vector<std::unique_ptr<trans::CTQPMessage>> records);

} // namespace seeds
