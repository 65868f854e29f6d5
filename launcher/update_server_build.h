#ifndef BRIMVALE_LAUNCHER_UPDATE_SERVER_BUILD_H
#define BRIMVALE_LAUNCHER_UPDATE_SERVER_BUILD_H

// The update server a launcher was built for: UPDATE_SERVER_HOST (one host
// name, or several separated by commas), UPDATE_SERVER_TLS (1: HTTPS on port
// 443, 0: plain HTTP on port 80) and the PEM certificates of
// UPDATE_SERVER_CA_FILE ("" for none). Defined by a small source the build
// generates per program (cmake/update_server.cmake), never by a library, so
// launchers for different servers link the same objects. main() hands them
// on before anything else runs.
extern const char* const update_server_host_list;
extern const int update_server_use_tls;
extern const char* const update_server_trusted_pem;

#endif
