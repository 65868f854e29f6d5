#include "gui/app.h"
#include "launcher/startup.h"
#include "launcher/update_glue.h"
#include "launcher/update_server_build.h"
#include "net/ssl_startup.h"
#include "updater/signing.h"
#include "updater/signing_key.h"
#include "updater/update_run.h"

#if defined(__SANITIZE_ADDRESS__)
#include "gui/toolkit_leaks.h"
#endif

int main(int argc, char** argv)
{
    // Before any thread: the key this build trusts ("" for unsigned
    // updates). One that does not parse leaves every update refused, and
    // the update run says so in the log.
    zel_set_update_signing_key(update_signing_public_key);
    // Where this build updates from, and whom it trusts there: set before
    // start-up builds the TLS context.
    update_server_host = update_server_host_list;
    set_update_server_tls(update_server_use_tls);
    quon_ssl_set_static_trusted_certificates(update_server_trusted_pem);
    connect_updater_to_launcher();
    quon_wx_set_hooks(OnInit, launcher_on_exit);
    return quon_wx_main(argc, argv);
}
