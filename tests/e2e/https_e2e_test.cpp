// HTTPS end to end: brimvale-launcher-tls, built for https://localhost and
// trusting a throw-away CA that configure made in the build tree, against
// nginx (OpenSSL) and gnutls-serv (GnuTLS) on port 443 with certificates
// that CA signs at test time; and brimvale-update --tls for operators.

#include "tests/e2e/fault_fixture.h"
#include "tests/e2e/tool_run.h"
#include "tests/support/e2e_tls.h"

class https_e2e : public fault_e2e {
protected:
    void SetUp() override
    {
        fault_e2e::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        launcher_program_ = e2e_build_dir() + "/brimvale-launcher-tls";
        ASSERT_TRUE(file_exists(launcher_program_)) << "not built: " << launcher_program_;
        std::string reason;
        E2E_REQUIRE(e2e_make_update_pki(pki_.path(), &reason), reason);
        x_3_ = install("x_3", build("x_3"));
        record_locally({x_3_});
        x_4_ = put_on_site("x_4", build("x_4"));
        ASSERT_EQ(e2e_write_remote_manifest(site_path(manifest_name), {x_4_, put_on_site("x_3", build("x_3"))}), 1);
    }

    std::string pki(const std::string& name) const { return pki_.file(name); }

    int serve_https(const std::string& certificate, const std::string& key = "server.key")
    {
        e2e_site_options options;
        options.port = 443;
        options.certificate = pki(certificate);
        options.key = pki(key);
        return server_.start(site_.path(), options);
    }

    temp_dir pki_;
    e2e_site server_;
    e2e_manifest_entry x_3_;
    e2e_manifest_entry x_4_;
};

TEST_F(https_e2e, a_launcher_built_for_https_updates_from_a_server_its_ca_vouches_for)
{
    E2E_REQUIRE(serve_https("server.pem"), server_.reason());
    launch_watching();
    expect_three_checks("x_4");
    EXPECT_EQ(read_file(home_.executable("x_4")), read_file(site_.path() + file_url("x_4")));
    std::vector<e2e_site_request> requests = server_.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request, "GET " + manifest_url + " HTTP/1.1");
    EXPECT_EQ(requests[1].request, "GET " + file_url("x_4") + " HTTP/1.1");
}

struct refused_case {
    const char* name;
    const char* certificate;
    const char* key;
    // A GnuTLS priority string: gnutls-serv instead of nginx.
    const char* gnutls_priority;
    // What the log says why, after "no secure connection could be made: "
    // or in the verifier's line.
    const char* report;
};

void PrintTo(const refused_case& c, std::ostream* out)
{
    *out << c.name;
}

class https_refused : public https_e2e, public ::testing::WithParamInterface<refused_case> {};

TEST_P(https_refused, a_server_that_cannot_prove_itself_is_refused_and_the_build_on_disk_boots)
{
    const refused_case& c = GetParam();
    e2e_gnutls_server gnutls;
    if (c.gnutls_priority) {
        E2E_REQUIRE(gnutls.start(pki(c.certificate), pki(c.key), c.gnutls_priority), gnutls.reason());
    } else {
        E2E_REQUIRE(serve_https(c.certificate, c.key), server_.reason());
    }

    launch_watching();
    expect_three_checks("x_3", c.report);
    EXPECT_NE(launch_log().find("Error fetching update file '" + manifest_name + "'"), std::string::npos);
    // Nothing went over a connection that was refused.
    if (!c.gnutls_priority) {
        EXPECT_TRUE(server_.requests(0, 500).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    certificates, https_refused,
    ::testing::Values(
        refused_case{"expired", "expired.pem", "server.key", nullptr,
                     "certificate verification failed for host 'localhost': certificate has expired."},
        refused_case{"self_signed", "self.pem", "server.key", nullptr,
                     "certificate verification failed for host 'localhost': self-signed certificate."},
        refused_case{"another_name", "other.pem", "server.key", nullptr,
                     "certificate verification failed for host 'localhost': hostname mismatch."},
        refused_case{"an_untrusted_ca", "rogue.pem", "server.key", nullptr,
                     "certificate verification failed for host 'localhost': unable to get local issuer "
                     "certificate."},
        // GnuTLS as the server: it offers nothing the launcher accepts.
        refused_case{"tls_1_1_at_most", "server.pem", "server.key", "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0",
                     "SSL connect failed"},
        refused_case{"rsa_key_exchange_only", "rsa.pem", "rsa.key", "NORMAL:-VERS-TLS1.3:-KX-ALL:+RSA",
                     "SSL connect failed"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// GnuTLS on the other side, set as it ships: the handshake succeeds and the
// request goes through. gnutls-serv answers every request with a page about
// the connection, which is no list: the launcher says so, not that the
// connection failed.
TEST_F(https_e2e, gnutls_as_the_server_completes_the_handshake)
{
    e2e_gnutls_server gnutls;
    E2E_REQUIRE(gnutls.start(pki("server.pem"), pki("server.key"), "NORMAL"), gnutls.reason());
    launch_watching();
    expect_three_checks("x_3", "ZLip inflate failed?");
    EXPECT_EQ(launch_log().find("SSL connect failed"), std::string::npos) << launch_log();
}

TEST_F(https_e2e, brimvale_update_checks_and_updates_an_https_server_with_its_ca)
{
    E2E_REQUIRE(serve_https("server.pem"), server_.reason());
    const std::string program = e2e_build_dir() + "/brimvale-update";
    tool_run check = run_tool({program, "--check", "--tls", "--ca-file", pki("ca.pem"), "localhost"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(contains(check.out, "Checking the release at https://localhost/downloads/vostel_v3/")) << check.out;
    EXPECT_TRUE(contains(check.out, "Check passed: 2 builds checked")) << check.out;

    // Without the CA the server is anyone: refused, with the verifier's reason.
    tool_run untrusted = run_tool({program, "--check", "--tls", "localhost"});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_TRUE(contains(untrusted.out, "unable to get local issuer certificate")) << untrusted.out;

    temp_dir dest;
    tool_run run = run_tool({program, "--tls", "--ca-file", pki("ca.pem"), "localhost", "/downloads/vostel_v3",
                             dest.path()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(dest.file("x_4")), read_file(site_.path() + file_url("x_4")));

    tool_run usage = run_tool({program, "--ca-file", pki("ca.pem"), "localhost", "/downloads/vostel_v3",
                               dest.path()});
    EXPECT_EQ(usage.status, 1);
    EXPECT_TRUE(contains(usage.err, "--ca-file goes with --tls")) << usage.err;
}
