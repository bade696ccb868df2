// The Vector namespaces card's tenant choice at 1440x900 with a 120-character tenant id: it looks
// like the page's other fields on the dark theme and keeps a bounded width, so the card's
// heading stays on one line.
'use strict';
const { args, enableVectorStorage, waitUntil, check, checkEqual, openPage, screenshot, run } = require('./harness');

const LONG_TENANT = 't'.repeat(120);
// Widest the choice may grow: a field, never the card's width.
const MOST_SELECT_PX = 320;

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    check(await enableVectorStorage(request, args.vectors), 'vector storage enabled');
    check((await request.post(api + '/tenants', { data: { id: LONG_TENANT, name: 'Long' } })).ok(), 'tenant with a 120-character id');

    const page = await openPage(context, '/dashboard/vector', { width: 1440, height: 900 });
    check(await waitUntil(async () => (await page.$$eval('#namespace-tenant option', os => os.map(o => o.value))).includes(LONG_TENANT)),
        'the long tenant is offered');
    const measured = await page.evaluate(() => {
        const select = document.getElementById('namespace-tenant');
        const field = document.getElementById('search-tenant');  // a field of the page's forms
        const heading = Array.from(document.querySelectorAll('.card-header h3')).find(h => h.textContent === 'Namespaces');
        const range = document.createRange();
        range.selectNodeContents(heading);
        const lines = new Set(Array.from(range.getClientRects()).map(r => Math.round(r.top))).size;
        const style = e => { const s = getComputedStyle(e); return [s.backgroundColor, s.color, s.borderTopColor, s.borderRadius]; };
        return { width: select.getBoundingClientRect().width, lines, select: style(select), field: style(field) };
    });
    check(measured.width <= MOST_SELECT_PX, 'tenant choice bounded: ' + measured.width + ' px');
    checkEqual(measured.lines, 1, 'the heading "Namespaces" on one line');
    checkEqual(measured.select, measured.field, 'tenant choice styled like the other fields');
    await screenshot(page, 'vector-tenant-select');
    checkEqual(page.errors, [], 'vector page without script errors');
    await page.close();
});
