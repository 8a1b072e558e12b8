/*
 * Asks logind for the user; a failed query gives nullopt.
 */
#include "Platform/ConsoleUser.h"

#include <systemd/sd-login.h>

std::optional<uid_t> ConsoleUserId()
{
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", nullptr, &uid) < 0)
        return std::nullopt;
    return uid;
}
