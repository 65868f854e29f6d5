/*
 * Turns a try that did not bring the whole file into the next step, counting it in the file's
 * tries record; each retryable result has its own budget, and a spent budget or any other result
 * gives up.
 */
#include "updater/download_policy.h"

zel_next_try zel_decide_next_try(zel_try_result result, zel_download_tries* tries)
{
    switch (result) {
    case zel_try_broken:
        if (tries->breaks >= zel_download_retries)
            break;
        tries->breaks++;
        // breaks is raised before the shift, so the first three breaks wait 1000, 2000 and 4000
        // ms.
        return {zel_step_retry, zel_download_first_retry_ms << (tries->breaks - 1)};
    case zel_try_server_failed:
        // hosts_tried starts at 1, so with host_count 3 two server failures move on and the third
        // gives up.
        if (tries->hosts_tried >= tries->host_count)
            break;
        tries->hosts_tried++;
        return {zel_step_next_host, 0};
    case zel_try_range_refused:
        if (tries->ranges_refused)
            break;
        tries->ranges_refused = true;
        return {zel_step_start_over, 0};
    case zel_try_stalled:
    case zel_try_refused:
        break;
    }
    return {zel_step_give_up, 0};
}
