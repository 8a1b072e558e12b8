// Debian packages, the form driver packages take here: the six dpkg operations the
// daemon and the shell use, each run by argument vector (never a shell).
#pragma once

#include <string>

#include "Platform/ProcessRunner.h"

namespace PackageTool {

// True when the file starts as a Debian package does ("!<arch>\ndebian-binary").
bool isDebianPackage(const std::string& path);

// dpkg -i <package>: installs it; its maintainer scripts run as the caller.
platform::ProcessResult install(const std::string& package);
// dpkg-deb -x <package> <folder>: unpacks its files, runs none of its scripts.
platform::ProcessResult extract(const std::string& package, const std::string& folder);
// dpkg-deb -c <package>: the table of its contents.
platform::ProcessResult contents(const std::string& package);
// dpkg-query -W: "name<TAB>version" of every installed package.
platform::ProcessResult listInstalled();
// dpkg -s <name>: the status record of an installed package.
platform::ProcessResult status(const std::string& name);
// dpkg -L <name>: the files an installed package put down.
platform::ProcessResult listFiles(const std::string& name);

} // namespace PackageTool
