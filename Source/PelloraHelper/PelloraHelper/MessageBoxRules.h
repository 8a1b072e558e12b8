// The decisions behind the daemon's message boxes, the alert sheets, the installation
// progress rows and the test sequence: which buttons, which answer goes back, which
// steps follow each other and how far apart. The Qt panels only draw and forward.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Codes of an alert's buttons: the first button added returns 1000, the next 1001, ...
inline constexpr int kAlertFirstButtonReturn = 1000;

// Message-box types and answers of the daemon's message boxes.
inline constexpr int kMessageBoxOk = 0;
inline constexpr int kMessageBoxRetryCancel = 5;
inline constexpr int kMessageBoxIconHand = 16;
inline constexpr int kMessageBoxIconAsterisk = 64;
inline constexpr std::int32_t kAnswerOk = 1;
inline constexpr std::int32_t kAnswerCancel = 2;
inline constexpr std::int32_t kAnswerRetry = 4;

// The buttons of a box of `type`, in the order they are added (untranslated keys).
std::vector<std::string> MessageBoxButtons(std::int64_t type);

// The standard icon a box of `type` carries.
enum class MessageBoxIcon { Information, Warning, Critical, Question };
MessageBoxIcon MessageBoxIconFor(std::int64_t type);
// The answer to the daemon for the alert code `code` of a box of `type`.
std::int32_t MessageBoxAnswer(std::int64_t type, int code);

// A row of the installation progress window.
std::string ProgressRowText(const std::string& printerName);

// One step of the test sequence the daemon's test push starts.
struct TestMessageStep {
    enum class Kind {
        Installed,        // a driver-installed notification with `status`
        Uninstalled,      // the queue-removed notification
        ConnectionIssue,  // the daemon-connection notice
        Alert,            // the closing alert
    };
    Kind kind;
    std::int32_t status = 0;
    std::chrono::seconds pauseAfter {0};  // before the next step
};

// The fixed sample values the steps carry.
inline constexpr const char* kTestPrinterId = "printerIdTest";
inline constexpr const char* kTestPrinterName = "printerNameTest";
inline constexpr const char* kTestPpdPath = "ppdPathTest";
inline constexpr const char* kTestDriverId = "driverIdTest";
inline constexpr const char* kTestQueueName = "queueNameTest";
inline constexpr const char* kTestAlertTitle = "Install printer?";
inline constexpr const char* kTestAlertText = "name";

// Installed 1..6 five seconds apart, installed 7, removed, connection issue (each
// followed by 5 s), then the alert.
const std::vector<TestMessageStep>& TestMessageSteps();
