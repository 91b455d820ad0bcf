// The Ethernet media-converter controller (tEth2 and tSfp1 on boards whose plug-in module is not the
// xmd725 SFP module): an Ethernet port controller whose traffic also passes an internal PHY
// (tIntPhy0); every link-up of the outside link is copied to that PHY before pl_ctrl is told.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// The link parameter block the internal PHY gets (action list 6), built from a link-up indication
// (MSG_CE_PL_ETH_IND type 1): link mode, speed and pause of the outside link.
inline constexpr unsigned ETH_MEDIA_CONVERTER_LINK_PARAM_SIZE = 15;
void eth_media_converter_fill_link_param(const LX_MSG_TYPE *ptInd, uint8_t *pbBlock15);

// The PHY-control bus of the plug-in module ("/proc/driver/mdio_gpio_bus_access"): one command per
// write, "wr <phy> <register> <value>". Failures are logged only.
void eth_media_converter_mdio_write(const char *pcCommand);
