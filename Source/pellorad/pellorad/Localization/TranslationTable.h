// Server message ids -> keys of the daemon's strings table ("pellorad").
#pragma once

#include <cstdint>
#include <optional>

namespace i18n {

struct TranslationRow {
    uint32_t msgId;
    uint32_t key;
};

// Keys that stand for "no translation".
inline constexpr uint32_t kNoTranslationKey = 1000;
inline constexpr uint32_t kNoTranslationKey2 = UINT32_MAX;

// Searched from the first row to the last. Ids without a row (1, 2, 29 to 31 and
// everything above 121) have no translation.
inline constexpr TranslationRow translationTable[] = {
    {0, 1000}, {3, 342}, {4, 238}, {5, 239}, {6, 296}, {7, 297},
    {8, 282}, {9, 283}, {10, 335}, {11, 336}, {12, 306}, {13, 307},
    {14, 305}, {15, 334}, {16, 333}, {17, 298}, {18, 299}, {19, 300},
    {20, 301}, {21, 302}, {22, 303}, {23, 309}, {24, 310}, {25, 308},
    {26, 304}, {27, 311}, {28, 312}, {32, 341}, {33, 320}, {34, 319},
    {35, 260}, {36, 262}, {37, 266}, {38, 268}, {39, 270}, {40, 243},
    {41, 244}, {42, 245}, {43, 246}, {44, 249}, {45, 247}, {46, 248},
    {47, 250}, {48, 251}, {49, 252}, {50, 253}, {51, 254}, {52, 255},
    {53, 256}, {54, 261}, {55, 263}, {56, 257}, {57, 267}, {58, 269},
    {59, 271}, {60, 242}, {61, 241}, {62, 322}, {63, 277}, {64, 259},
    {65, 324}, {66, 326}, {67, 328}, {68, 330}, {69, 332}, {70, 240},
    {71, 321}, {72, 276}, {73, 258}, {74, 323}, {75, 325}, {76, 327},
    {77, 329}, {78, 331}, {79, 1000}, {80, 1000}, {81, 1000}, {82, 1000},
    {83, 272}, {84, 273}, {85, 274}, {86, 275}, {87, 337}, {88, 338},
    {89, 339}, {90, 340}, {91, 284}, {92, 285}, {93, 279}, {94, 348},
    {95, 349}, {96, 281}, {97, 278}, {98, 280}, {99, 286}, {100, 287},
    {101, 288}, {102, 346}, {103, 347}, {104, 289}, {105, 290}, {106, 291},
    {107, 292}, {108, 293}, {109, 294}, {110, 295}, {111, 264}, {112, 265},
    {113, 354}, {114, 353}, {115, 352}, {116, 355}, {117, 357}, {118, 356},
    {119, 359}, {120, 358}, {121, 400},
};

// The strings-table key of a server message id; none when the id has no row or
// its row says there is no translation.
std::optional<uint32_t> translationKey(unsigned msgId);

} // namespace i18n
