#pragma once

class MessageHandlerService;
class WebServerService;

// Joins the file-transfer side to the running server: the transfer manager sends through the
// dispatcher and records its chat messages in the conversation store, the coordinator
// receives the dispatcher's file messages, a departed device's transfers are cancelled and
// "file_info_ack" reaches the waiting sender. Called once, for the process-wide server.
void attachFileTransfers(WebServerService &server, MessageHandlerService &dispatcher);
