// The vector page against the daemon's own vector storage (local hashing embedder, no server):
// the form survives the refresh, ingest refreshes the namespace table, chunks are counted, and
// the namespace table offers every tenant.
'use strict';
const { args, enableVectorStorage, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    check(await enableVectorStorage(request, args.vectors), 'vector storage enabled');
    check((await request.post(api + '/tenants', { data: { id: 'lab', name: 'Lab' } })).ok(), 'tenant lab created');
    check((await request.post(api + '/vector/namespaces/lab', { data: { id: 'lab-notes', name: 'Lab notes' } })).ok(), 'namespace in lab');
    check((await request.post(api + '/vector/namespaces/default', { data: { id: 'docs', name: 'Docs' } })).ok(), 'namespace in default');

    const page = await openPage(context, '/dashboard/vector');
    await page.locator('#namespaces-table td:text-is("Docs")').waitFor();
    check(await waitUntil(async () => (await page.$$eval('#namespace-tenant option', os => os.length)) > 1), 'tenant choices loaded');
    const tenants = await page.$$eval('#namespace-tenant option', os => os.map(o => o.value));
    check(tenants.includes('default') && tenants.includes('lab'), 'namespace table offers every tenant: ' + tenants.join(', '));
    await page.selectOption('#namespace-tenant', 'lab');
    await page.locator('#namespaces-table td', { hasText: 'Lab notes' }).waitFor();
    check(true, 'namespaces of tenant lab listed');
    await page.selectOption('#namespace-tenant', 'default');
    await page.locator('#namespaces-table td:text-is("Docs")').waitFor();

    // Ingest refreshes the table by itself; the chunks are counted.
    await page.click('.page-header >> text=Ingest Text');
    await page.fill('#ingest-namespace', 'docs');
    const text = Array.from({ length: 40 }, (_, i) => 'Sentence number ' + i + ' talks about vectors and storage.').join(' ');
    await page.fill('#ingest-text', text);
    await page.click('#ingest-modal button.btn-primary');
    const added = Number((await waitForToast(page, 'Ingested')).text.match(/Ingested (\d+) chunks/)[1]);
    check(added > 1, 'the text was cut into ' + added + ' chunks');
    const docsRow = page.locator('#namespaces-table tr', { hasText: 'Docs' });
    check(await waitUntil(async () => (await docsRow.locator('td').allTextContents())[2] === String(added)), 'table refreshed after ingest');
    checkEqual((await docsRow.locator('td').allTextContents()).slice(2, 4), [String(added), String(added)], 'Documents and Chunks after ingest');
    check(await waitUntil(async () => (await page.textContent('#total-documents')) === String(added)), 'figures refreshed after ingest');

    // A search made on the page is counted in the Searches figure once its answer is in.
    await page.fill('#search-namespace', 'docs');
    await page.fill('#search-query', 'vectors and storage');
    await page.click('#vector-settings button:text-is("Search")');
    await page.locator('#search-results .search-result').first().waitFor();
    check(await waitForPageIdle(page), 'vector page handled the search');
    const searches = (await (await request.get(api + '/vector/metrics')).json()).total_searches;
    check(searches >= 1, 'the daemon counted the search (' + searches + ')');
    checkEqual(await page.textContent('#total-searches'), String(searches), 'the Searches figure after a search on the page');

    // Typed configuration survives the periodic refresh after the focus has left the card.
    await page.fill('#embedding-model', 'typed-model');
    await page.fill('#chunk-size', '777');
    await page.click('#semantic-chunking + .slider');
    await page.click('#search-query');
    await page.click('h2');
    const configGets = () => page.evaluate(() => performance.getEntriesByType('resource').filter(e => e.name.endsWith('/vector/config')).length);
    const before = await configGets();
    await page.evaluate(() => runPageLoaders(false));
    check(await waitUntil(async () => (await configGets()) > before), 'refresh reloaded the configuration');
    check(await waitForPageIdle(page), 'the refresh handled');
    checkEqual([await page.inputValue('#embedding-model'), await page.inputValue('#chunk-size'), await page.isChecked('#semantic-chunking')],
        ['typed-model', '777', false], 'typed values kept after the focus left the card');
    await page.click('text=Save Configuration');
    await waitForToast(page, 'Vector configuration saved');
    const saved = await (await request.get(api + '/vector/config')).json();
    checkEqual([saved.embedding.model, saved.chunk_size, saved.semantic_chunking, saved.storage_path], ['typed-model', 777, false, args.vectors], 'save stores the typed values');
    checkEqual(page.errors, [], 'vector page without script errors');
    await screenshot(page, 'vector-live');
    await page.close();

    // A tenant chosen while the page's first namespace list (of "default") is still on its way:
    // that list, answered last, does not replace the chosen tenant's.
    const late = await context.newPage();
    late.errors = [];
    late.on('pageerror', e => late.errors.push(e.message));
    let release;
    const held = new Promise(resolve => { release = resolve; });
    let firstAsked = false;
    await late.route('**/api/v1/vector/namespaces/default', async route => { firstAsked = true; await held; await route.continue(); });
    await late.goto(args.base + '/dashboard/vector');
    check(await waitUntil(() => firstAsked), 'first namespace list asked and held');
    check(await waitUntil(async () => (await late.$$eval('#namespace-tenant option', os => os.length)) > 1), 'tenant choices loaded (held list)');
    await late.selectOption('#namespace-tenant', 'lab');
    await late.locator('#namespaces-table td', { hasText: 'Lab notes' }).waitFor();
    release();
    check(await waitForPageIdle(late), 'the held list answered and handled');
    checkEqual(await late.$$eval('#namespaces-table tr', rows => rows.map(r => r.querySelector('td').textContent)), ['lab-notes'],
        'the table keeps the chosen tenant\'s namespaces');
    checkEqual(late.errors, [], 'vector page without script errors (held list)');
    await late.close();
});
