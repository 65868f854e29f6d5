/*
 * Checks that parse splits a host list on commas, trims blanks, drops empty pieces, takes nothing
 * from empty or null input, caps the count and drops a name the buffer would cut, and that the
 * port follows the TLS flag.
 */
#include "updater/update_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(update_hosts, one_or_several_names_in_order)
{
    struct {
        const char* list;
        std::vector<std::string> names;
    } rows[] = {
        {"updates.example.com", {"updates.example.com"}},
        {"a.example,b.example", {"a.example", "b.example"}},
        {" a.example , 127.0.0.2\t,\tb ", {"a.example", "127.0.0.2", "b"}},
        {"a,,b,", {"a", "b"}},
        {"", {}},
        {" , ,", {}},
        {nullptr, {}},
    };
    for (const auto& row : rows) {
        // A fresh object for each row, so no earlier row's names remain.
        zel_update_hosts hosts;
        std::vector<std::string> names;
        int count = hosts.parse(row.list);
        for (int i = 0; i < hosts.count(); i++)
            names.push_back(hosts.name(i));
        EXPECT_EQ(count, (int)row.names.size()) << (row.list ? row.list : "(null)");
        EXPECT_EQ(names, row.names) << (row.list ? row.list : "(null)");
    }
}

TEST(update_hosts, limits)
{
    std::string many;
    // Twenty names, each followed by a comma: only the first 16 are taken, the last of them being
    // h15.
    for (int i = 0; i < zel_update_hosts_max + 4; i++)
        many += "h" + std::to_string(i) + ",";
    zel_update_hosts hosts;
    EXPECT_EQ(hosts.parse(many.c_str()), zel_update_hosts_max);
    EXPECT_STREQ(hosts.name(zel_update_hosts_max - 1), ("h" + std::to_string(zel_update_hosts_max - 1)).c_str());

    // A name the buffer would cut is no name at all.
    std::string huge = "first," + std::string(6000, 'x');
    // The same object parses again, replacing the 16 names; the 6000-byte name is dropped, so only
    // "first" is left.
    EXPECT_EQ(hosts.parse(huge.c_str()), 1);
    EXPECT_STREQ(hosts.name(0), "first");
    EXPECT_EQ(zel_update_server_port(0), 80);
    EXPECT_EQ(zel_update_server_port(1), 443);
}
