// Boost.Asio compiled once for the whole program instead of inline in every file
// that includes it (BOOST_ASIO_SEPARATE_COMPILATION, set by the lw_asio target).
#include <boost/asio/impl/src.hpp>
