// The sources of Boost.URL, compiled once here: the installed Boost ships its headers, no library.
#include <boost/url/src.hpp>
