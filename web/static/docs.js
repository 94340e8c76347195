// Documentation page: builds the groups from /docs/data.json; all text goes in as text.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  };
  const show = (v) => (v === null || v === undefined ? '—' : typeof v === 'string' ? v : JSON.stringify(v, null, 2));

  function select(item, button) {
    document.querySelectorAll('.doc-link').forEach((b) => b.classList.toggle('active', b === button));
    $('doc-empty').hidden = true;
    $('doc-item').hidden = false;
    $('doc-title').textContent = item.title;
    $('doc-type').textContent = item.type;
    $('doc-type').className = 'badge ' + (item.badgeColor || '');
    $('doc-path').textContent = item.path;
    $('doc-description').textContent = item.description;
    const env = item.envelopeParams;
    $('doc-envelope-wrap').hidden = !env || !env.length;
    $('doc-envelope').textContent = env ? env.map((p) => p.name + ' (' + p.type + (p.required ? ', required' : '') + '): ' + p.desc).join('\n') : '';
    const body = $('doc-params');
    while (body.firstChild) body.removeChild(body.firstChild);
    (item.params || []).forEach((p) => {
      const tr = el('tr');
      tr.append(el('td', null, p.name), el('td', null, p.type), el('td', null, p.required ? 'yes' : 'no'), el('td', null, p.desc));
      body.append(tr);
    });
    $('doc-params-wrap').hidden = !(item.params && item.params.length);
    $('doc-request').textContent = show(item.requestPayload);
    $('doc-response').textContent = show(item.returnPayload);
  }

  fetch('/docs/data.json').then((r) => r.json()).then((groups) => {
    const nav = $('doc-groups');
    groups.forEach((g) => {
      const d = el('details', 'doc-group');
      d.open = true;
      d.dataset.groupId = g.groupId;
      d.append(el('summary', null, g.groupName));
      (g.items || []).forEach((item) => {
        const b = el('button', 'doc-link', item.title);
        b.type = 'button';
        b.dataset.itemId = item.id;
        b.addEventListener('click', () => select(item, b));
        d.append(b);
      });
      nav.append(d);
    });
  }).catch(() => { $('doc-empty').textContent = 'Documentation data not available'; });
})();
