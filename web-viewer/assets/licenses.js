// The licence page: the list of third-party components, from the licence folder's index.

const status = document.getElementById('licenses-status');
const table = document.getElementById('licenses');
const body = document.getElementById('licenses-body');

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.append(td);
  return td;
}

async function load() {
  const res = await fetch('/license-texts/index.json', { cache: 'no-store' });
  if (!res.ok) throw new Error(String(res.status));
  const index = await res.json();
  for (const item of index.components) {
    const row = document.createElement('tr');
    cell(row, item.name);
    cell(row, item.version);
    cell(row, item.licenses.join(', '));
    cell(row, item.used_by.join(', '));
    const link = document.createElement('a');
    link.href = `/license-texts/${encodeURIComponent(item.file)}`;
    link.textContent = 'открыть';
    cell(row, '').append(link);
    body.append(row);
  }
  status.textContent = `Компонентов: ${index.components.length}.`;
  table.hidden = false;
}

load().catch(() => {
  status.textContent = 'Список недоступен; полный текст — в THIRD_PARTY_NOTICES.md.';
});
