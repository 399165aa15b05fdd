// Files the desktop offers by link ("web_file_send"): the browser downloads them itself.

// The link, rebuilt from its parts so that a file name with "%", "?", "#" or blanks stays
// one path segment; the desktop decodes the segments.
export function downloadHref(offer) {
  const { receiverId, transferId, fileName, downloadToken } = offer;
  if (receiverId && /^[0-9a-f]{32}$/.test(transferId ?? '') && fileName && downloadToken) {
    return `/files/${encodeURIComponent(receiverId)}/${transferId}/${encodeURIComponent(fileName)}`
      + `?token=${encodeURIComponent(downloadToken)}`;
  }
  return offer.url;
}

export function receivedReport(offer, ids, timestamp) {
  return {
    type: 'web_file_received',
    transferId: offer.transferId,
    fileName: offer.fileName,
    senderId: ids.senderId,
    receiverId: ids.receiverId,
    timestamp,
  };
}

const IMAGE = /\.(jpe?g|png|gif|webp|bmp|svg)$/i;
export const isImageName = (name) => IMAGE.test(name ?? '');
