  // Send and receive: the send dialog's state and the wiring that opens and closes
  // the send and receive dialogs.

  // Send-flow state; the send dialog's own logic fills these.
  var pendingPstx = null;
  var sendMaxMode = false;
  var currentAddress = null;

  function closeSendModal() {
    pendingPstx = null;
    sendMaxMode = false;
    $('send-max').classList.remove('primary');
    $('send-confirm').classList.add('hidden');
    $('send-form').classList.remove('hidden');
    $('send-status').textContent = '';
    $('send-confirm-status').textContent = '';
    var d = $('send-do');
    d.style.opacity = '';
    d.style.pointerEvents = '';
    d.classList.remove('disabled');
    closeModal('send-modal');
  }

  $('btn-show-send').addEventListener('click', function () { openModal('send-modal'); });
  $('send-modal-close').addEventListener('click', closeSendModal);
  $('send-modal').addEventListener('click', function (e) { if (e.target === $('send-modal')) closeSendModal(); });
  $('btn-show-receive').addEventListener('click', function () { openModal('receive-modal'); pageHooks.showReceiveAddress(); });
  $('receive-modal-close').addEventListener('click', function () { closeModal('receive-modal'); });
  $('receive-modal').addEventListener('click', function (e) { if (e.target === $('receive-modal')) closeModal('receive-modal'); });
