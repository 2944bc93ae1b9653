// What libsupc++ (exceptions, operator new) and libgcc's unwinder, built for
// the GNU C library, ask of it beyond the C standard, for the applier's musl
// build.
extern "C" {

// The GNU C library's "no second thread yet" flag, which libsupc++ reads to
// skip atomic operations. Zero: always take the atomic path, right whatever
// the threads.
char __libc_single_threaded = 0;

// The GNU C library's lookup of a code address in the loaded objects. A
// static program has no other objects: the unwinder finds the program's own
// frames in the table that crtbeginT.o registers at start-up, before it asks.
struct dl_find_object;
int _dl_find_object(void*, dl_find_object*) { return -1; }

}  // extern "C"
