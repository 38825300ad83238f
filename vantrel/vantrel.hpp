#pragma once
// The whole public API of vantrel in one include: chip models and their register maps, the I2C
// transport with both bridge drivers, the test routines, the class-demotion helpers and the bootloader.

#include <vantrel/version.hpp>

#include <vantrel/errors.hpp>
#include <vantrel/pd_class.hpp>
#include <vantrel/defs.hpp>

#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/spi_i2c.hpp>
#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>
#include <vantrel/i2c_drivers/bridge_access.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/usb/umft260ev1.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>

#include <vantrel/pse.hpp>
#include <vantrel/px8814.hpp>
#include <vantrel/px8813.hpp>
#include <vantrel/px8812.hpp>

#include <vantrel/routines.hpp>
#include <vantrel/trace.hpp>
#include <vantrel/utilities.hpp>
#include <vantrel/vocabulary.hpp>
#include <vantrel/bootloader.hpp>
#include <vantrel/open_chip.hpp>
