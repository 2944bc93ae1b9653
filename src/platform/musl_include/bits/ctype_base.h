// Character classes of the C++ library's ctype facet for a build against
// musl, whose headers lack the GNU C library's _IS* masks. Any distinct bits
// do: the facet's tables are built from these.
namespace std _GLIBCXX_VISIBILITY(default) {
_GLIBCXX_BEGIN_NAMESPACE_VERSION

struct ctype_base {
  typedef const int* __to_type;
  typedef unsigned int mask;
  static const mask upper = 1u << 0;
  static const mask lower = 1u << 1;
  static const mask alpha = 1u << 2;
  static const mask digit = 1u << 3;
  static const mask xdigit = 1u << 4;
  static const mask space = 1u << 5;
  static const mask print = 1u << 6;
  static const mask graph = (1u << 2) | (1u << 3) | (1u << 9);
  static const mask cntrl = 1u << 8;
  static const mask punct = 1u << 9;
  static const mask alnum = (1u << 2) | (1u << 3);
  static const mask blank = 1u << 10;
};

_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace std
