// What an ACS provisioned, turned into results for the rest of the device: the line's status,
// kind, id and session category and the SIP data for the menu, the done message for vl_ctrl, and
// the VoIP configuration for sv_ctrl and the VoIP call tests. Everything here reads docDataModel
// and ptTr069 and sends through the sender seam.
#pragma once

#include <cstddef>
#include <cstdint>

// Line kinds of the line information.
enum TR069_LINE_KIND : uint8_t {
  TR069_LINE_BNG_EL = 0,
  TR069_LINE_BNG_OPTOUT = 1,
  TR069_LINE_NONE = 2,  // not set in this session, or a value of no kind
  TR069_LINE_BNG_UNKNOWN = 3,
  TR069_LINE_NON_BNG = 4,
  TR069_LINE_ERROR_BACKEND = 5,
};

// Events of MSG_MC_VL_TR069_IND.
enum TR069_IND_EVENT : uint8_t {
  TR069_IND_STATUS = 0,
  TR069_IND_RESULT = 1,
  TR069_IND_LINE_KIND = 2,
  TR069_IND_NUMBER = 3,
  TR069_IND_STUN = 4,
  TR069_IND_PROXY = 5,
  TR069_IND_CATEGORY = 8,
  TR069_IND_LINE_ID = 9,
};

// The line kind of the line information, when the ACS set it in this session.
uint8_t check_line_info();
// The class 0..6 of the provisioning code.
uint8_t check_provisioning_code();
// The session category of the ACS's value (its first two characters as a decimal number) on a
// line of that kind; 0 for a value of no category.
uint8_t tr069_map_session_category(const char *pcValue, uint8_t bLineKind);

// Fills ptTr069->tVoipConf from the model.
void prepare_data_for_voip_conf_response();
// 1 when the SIP proxy is set and line 1's URI holds a number.
int check_voip_data();
// The telephone number of a SIP URI: the text after "sip:" (or all of it) up to "@", cut to
// size - 1 characters. 1 when a number was written, else 0 (pcNumber "").
int extract_telnumber_from_uri(const char *pcUri, char *pcNumber, std::size_t size);
// Indication 3 for every SIPLine instance with a number, counted from 0.
void send_telefon_numbers_to_menu();
// The result indications of a provisioning-code class.
void tr069_report_provisioning_result(uint8_t bClass);
// Marks TR-069 as locked in the configuration copy and sends the lock item to the menu.
void tr069_send_configuration_to_menu();

// The evaluation once the session has ended well and the listener runs: line id, category, the
// indications and the done message by line kind. Returns 1 when a VoIP-data request waits and the
// class calls for a new session (the process then sends itself the connection request), else 0.
int tr069_evaluate_provisioning();

// The process a VoIP-data answer goes to: sv_ctrl when the request named a service slot and no
// test, else test_ctrl.
uint8_t tr069_voip_conf_destination();
// EVENT_CC_TR069_VOIP_CONF_RESP with tVoipConf to that process.
void tr069_send_conf_resp_msg(uint8_t bDestination);
