// Boost.URL compiled into this library: Debian's Boost ships its headers
// without the compiled library, and this is the library's own way to build
// it from them. Only ServiceAddress.cpp uses it.
#include <boost/url/src.hpp>
