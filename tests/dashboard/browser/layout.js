// Long ids and names without a break (120 characters) wrap inside their tables and cards: no page
// gets wider than the window, at 1440x900 and at 390x844, nor at any width between a phone's and
// a desktop's. The names are stored through the
// daemon's own routes (--vectors DIR: the vector path, --sqlite FILE: an SQLite database).
'use strict';
const { args, SIZES, enableVectorStorage, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

const LONG = 'n' + Array.from({ length: 119 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');

const PAGES = [
    ['/dashboard', 'overview'], ['/dashboard/nfs', 'nfs'], ['/dashboard/storage', 'storage'],
    ['/dashboard/databases', 'databases'], ['/dashboard/vector', 'vector'], ['/dashboard/science', 'science'],
    ['/dashboard/agents', 'agents'], ['/dashboard/virozuzavi', 'virozuzavi'],
];

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    const stored = [];
    const store = async (what, res) => { check(res.ok(), what + ' stored (' + res.status() + ')'); stored.push(what); };
    await store('tenant', await request.post(api + '/tenants', { data: { id: LONG, name: LONG } }));
    await store('source', await request.post(api + '/data/sources', { data: { id: LONG, name: LONG, type: 'sqlite', path: args.sqlite } }));
    check(await enableVectorStorage(request, args.vectors), 'vector storage on');
    await store('namespace', await request.post(api + '/vector/namespaces/default', { data: { id: LONG, name: LONG, description: LONG } }));
    await store('export', await request.post(api + '/nfs/exports', { data: { export_id: 7, path: '/srv/' + LONG, pseudo_path: '/' + LONG,
        nfs_v3: false, nfs_v4: true, clients: [{ clients: LONG, access_type: 'RW', root_squash: true }] } }));
    await store('mount', await request.post(api + '/nfs/mounts', { data: { id: 'm1', name: LONG, remote_host: '10.0.0.2', remote_port: 2049,
        remote_path: '/' + LONG, local_mount_point: '/mnt/' + LONG, read_only: true, auto_mount: false, rsize: 1048576, wsize: 1048576 } }));
    await store('forge', await request.post(api + '/git/forges', { data: { alias: LONG, type: 'gitea', url: 'http://127.0.0.1:9/' + LONG, token: '' } }));
    await store('skill', await request.post(api + '/skills', { data: { id: 'long-skill', name: LONG, description: LONG, category: 'custom', version: '1.0.0', inputs: [], steps: [], outputs: ['result'] } }));
    await store('automation', await request.post(api + '/automations', { data: { id: 'long-auto', name: LONG, description: '', enabled: true,
        trigger: { type: LONG }, conditions: [], actions: [{ type: 'skill', skill: LONG }] } }));
    await store('sandbox', await request.post(api + '/sandboxes', { data: { name: LONG, image: LONG, cpu: '2', memory: '2g' } }));
    await store('agent', await request.post(api + '/data/agents', { data: { id: 'long-agent', name: LONG, description: LONG, system_prompt: 'x',
        allowed_tools: [], role: 'custom', category: 'general', icon: '', color: 'blue', temperature: -1, tags: [LONG], version: '1.0.0', scope: 'user' } }));

    for (const size of SIZES) {
        for (const [path, name] of PAGES) {
            const page = await openPage(context, path, { width: size.width, height: size.height });
            // Every list the page shows is in before its width is measured.
            check(await waitForPageIdle(page), path + ' at ' + size.name + ': loaded');
            if (name === 'vector') await page.locator('#namespaces-table td', { hasText: LONG }).first().waitFor();
            const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, window: window.innerWidth }));
            check(widths.page <= widths.window, path + ' at ' + size.name + ': ' + widths.page + ' px wide in a ' + widths.window + ' px window');
            // The long texts are all there to read, none cut without its whole text at hand.
            const shown = await page.evaluate(long => document.body.textContent.split(long).length - 1, LONG);
            check(shown > 0 || name === 'science' || name === 'overview', path + ' at ' + size.name + ' shows the long names (' + shown + ')');
            checkEqual(page.errors, [], path + ' at ' + size.name + ' without script errors');
            await screenshot(page, 'long-' + name + '-' + size.name);
            await page.close();
        }
    }

    // Every width from a phone's up, the sidebar's band (769 to about 1,300 px) included: no page
    // is wider than its window, every table lies within it (a wide one scrolls inside its card)
    // and so does every button outside a table.
    const WIDTHS = [360, 600, 768, 769, 800, 900, 1024, 1100, 1270, 1300, 1440];
    for (const [path, name] of PAGES) {
        const page = await openPage(context, path, { width: WIDTHS[0], height: 900 });
        check(await waitForPageIdle(page), path + ': loaded');
        if (name === 'vector') await page.locator('#namespaces-table td', { hasText: LONG }).first().waitFor();
        for (const width of WIDTHS) {
            await page.setViewportSize({ width: width, height: 900 });
            const found = await page.evaluate(() => {
                const edge = window.innerWidth + 0.5;
                const past = el => el.getBoundingClientRect().right > edge;
                const label = el => (el.id ? '#' + el.id : el.tagName.toLowerCase()) + ' ' + (el.textContent || '').trim().slice(0, 30);
                const visible = el => el.getClientRects().length > 0;
                return {
                    page: document.documentElement.scrollWidth,
                    window: window.innerWidth,
                    tables: Array.from(document.querySelectorAll('.main-content .table')).filter(visible).filter(past).map(label),
                    buttons: Array.from(document.querySelectorAll('.main-content button')).filter(b => visible(b) && !b.closest('.table') && !b.closest('.modal'))
                        .filter(past).map(label),
                };
            });
            const at = path + ' at ' + width + ' px';
            check(found.page <= found.window, at + ': ' + found.page + ' px wide in a ' + found.window + ' px window');
            checkEqual(found.tables, [], at + ': tables within the window');
            checkEqual(found.buttons, [], at + ': buttons within the window');
        }
        checkEqual(page.errors, [], path + ' over the widths without script errors');
        await page.close();
    }
});
