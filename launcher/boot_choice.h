#ifndef BRIMVALE_LAUNCHER_BOOT_CHOICE_H
#define BRIMVALE_LAUNCHER_BOOT_CHOICE_H

// Which build the boot attempt starts, decided from plain values so that
// the rules can be read and tested apart from the sequencer that logs,
// hashes and execs. Newest first, the newest being the greatest name in
// byte order (names carry version numbers of equal width); crash detection
// passes the build named in bootname.txt over once, since its last start
// was never confirmed, unless no other build is left to try.

// One image the boot may start: a local manifest entry whose file is on
// disk with its listed size. damaged: with a release key, known no longer
// to hash to the manifest's SHA-256 (false while not looked at).
struct boot_image {
    const char* name;
    bool damaged;
};

enum boot_step_kind {
    boot_try,                // start it; on failure go on with the next
    boot_pass_over_failed,   // bootname.txt names it and another image is left
    boot_retry_failed,       // bootname.txt names it and it is the only one left
    boot_pass_over_damaged,  // known damaged; never started
};

struct boot_step {
    const char* name;  // the image's name, not copied
    int image;         // its index in the images given
    boot_step_kind kind;
};

// The boot order of images[0..count) into steps (room for count): names
// that would leave the executables directory are left out, and beta builds
// outside beta-test mode; the rest greatest name first, equal names kept
// apart. previous is bootname.txt's name ("" for none); an image of that
// name is passed over while an image that is not known damaged is left
// besides it, else tried all the same. Reads nothing but its arguments.
// The number of steps.
int choose_boot_order(const boot_image* images, int count, const char* previous, bool beta_mode, boot_step* steps);

#endif
