// Printer jobs for the printer-output tests and benchmarks.
#pragma once

#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <string>

namespace printerjobs {

// A job for raw_print: only the file and the printer count.
inline PrinterJob RawJob(const std::string& path, const std::string& printerAddress, const std::string& printerPort)
{
    PrinterJob job;
    job.spoolPath = path;
    job.printerAddress = printerAddress;
    job.printerPort = printerPort;
    return job;
}

// A job for lpr_print.
inline PrinterJob LprJob(const std::string& path, const std::string& lprQueueName, const std::string& printerAddress,
                         const std::string& printerPort, const std::string& userName, const std::string& documentName)
{
    PrinterJob job = RawJob(path, printerAddress, printerPort);
    job.lprQueueName = lprQueueName;
    job.userName = userName;
    job.documentName = documentName;
    return job;
}

} // namespace printerjobs
