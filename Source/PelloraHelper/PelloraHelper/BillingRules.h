// The decisions of the client-billing panels: the validity slider's texts, what request
// 33 carries, how its reply and the search reply are read, the most-recently-used list
// of codes and where it is kept.
#pragma once

#include "Common/PlistValue.h"

#include <optional>
#include <string>
#include <vector>

// One result of a billing-code search.
struct CBBillingCode {
    std::string name;
    std::string code;
    bool allowed = false;

    // "YES" or "NO" in the user's language: what the result table shows.
    std::string getAllowedYN() const;
    // "name (code)": what choosing the row puts into the selector.
    std::string selectionText() const;
};

// The slider runs from 0 to 6; positions are fractional while dragging.
inline constexpr double kValiditySliderMaximum = 6.0;

struct BillingValidity {
    std::string amount;
    std::string unit;    // "job", "minutes", "hours" or "days" (untranslated)
    bool thisJob = false;  // the choice concerns only the request's job

    // "amount unit": the unit translated for display, plain when sent.
    std::string text(bool localized) const;
};

// The validity at slider position `value` (clamped to 0..6).
BillingValidity BillingValidityAt(double value, bool enableThisJobOnly);
// What the value field shows: "Never" at exactly 6, else the translated text.
std::string BillingValidityDisplay(double value, bool enableThisJobOnly);
// A released slider snaps from anywhere above 5 to 6.
double SnapBillingSlider(double value);
// The label of the slider's first tick.
std::string FirstTickLabel(bool enableThisJobOnly);

// Request 33 for an applied choice.
struct BillingChoice {
    std::string code;
    std::string ticketId;
    std::string validTime;
};
// `comboText` wins over `codeFieldText` unless it is empty.
BillingChoice ApplyChoice(const std::string& comboText, const std::string& codeFieldText, double sliderValue,
                          bool enableThisJobOnly, const std::string& ticketId);

// The reply of request 33. No reply, or one without entries, counts as "stay open" with
// no text and no code.
struct SetBillingReply {
    bool close = false;
    std::string text;
    std::string codeText;
};
SetBillingReply ReadSetBillingReply(const std::optional<PlistValue>& reply);

// The codes of request 36's reply (an array of {allowed, code, name}); none when the
// reply is missing or not an array, so the shown results stay.
std::optional<std::vector<CBBillingCode>> ReadBillingSearchReply(const std::optional<PlistValue>& reply);

// What the selector shows for the request's current code.
struct ActiveCodeDisplay {
    std::string codeField;            // the code, or "-"
    std::string activeField;          // "YES" or "NO", translated
    std::optional<std::string> combo;  // put into the combo box when set
    bool okEnabled = false;
};
ActiveCodeDisplay ActiveCodeDisplayFor(const std::string& code, bool comboEmpty);
// The code field for a selected code: the code, or "-" for none.
std::string SelectedCodeField(const std::string& code);

// The most-recently-used codes, newest first, at most 10.
inline constexpr std::size_t kMostRecentCodesLimit = 10;
inline constexpr const char* kCBCodesKey = "CBCodes";
// `code` moved (or added) to the front; an empty code changes nothing.
void AddToMostRecentCodes(std::vector<std::string>& codes, const std::string& code);
// The list under "CBCodes" of the user's preference domain (re-read first); empty when
// there is none. Entries that are not texts are skipped.
std::vector<std::string> LoadMostRecentCodes();
// Stores the list under "CBCodes" and writes the domain. False when it could not be
// written.
bool StoreMostRecentCodes(const std::vector<std::string>& codes);
