#include "fanout/delivery_support.hpp"
