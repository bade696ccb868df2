// The overview page against the daemon's own routes: the query figures come from the metrics
// route and every "Quick Status" row follows the daemon's state (started with --expect-storage
// off under --no-storage).
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

async function statusRow(page, id) {
    return page.$eval('#' + id, row => Array.from(row.querySelectorAll('td')).map(td => td.textContent.trim()));
}

run(async context => {
    const request = context.request;
    const storageOn = args['expect-storage'] !== 'off';
    if (args.source) {
        // Two queries through the source, so the figure is no default.
        for (let i = 0; i < 2; i++) {
            const res = await request.post(args.base + '/api/v1/data/query', { data: { source_id: args.source, sql: 'select 1' } });
            check(res.ok(), 'query ' + i + ' through the source');
        }
    }
    const metrics = await (await request.get(args.base + '/api/v1/metrics')).json();

    const page = await openPage(context, '/dashboard');
    // Several rows start as the daemon's usual state: wait until every answer is handled.
    check(await waitForPageIdle(page), 'overview loaded');
    check(await waitUntil(async () => (await page.textContent('#total-queries')) !== '-'), 'Total Queries filled');
    checkEqual(await page.textContent('#total-queries'), String(metrics.total_queries), 'Total Queries is the metrics figure');
    const inUse = metrics.sources.reduce((sum, s) => sum + (s.pool_in_use || 0), 0);
    checkEqual(await page.textContent('#active-connections'), String(inUse), 'Active Connections is the pools\' connections in use');
    if (args.source) check(metrics.total_queries >= 2, 'the queries were counted');

    await waitUntil(async () => (await statusRow(page, 'status-vector'))[1] !== 'Running');
    if (storageOn) {
        checkEqual(await statusRow(page, 'status-storage'), ['Storage Service', 'Running', 'Filesystem backend'], 'storage row while storage runs');
    } else {
        check(await waitUntil(async () => (await statusRow(page, 'status-storage'))[1] === 'Disabled'), 'storage row says Disabled under --no-storage');
        checkEqual((await statusRow(page, 'status-storage'))[2], 'Storage service not available', 'storage row shows the route\'s error');
    }
    checkEqual(await statusRow(page, 'status-nfs'), ['NFS Server', 'Disabled', 'Configure'], 'NFS row while NFS is off');
    checkEqual(await page.getAttribute('#status-nfs a', 'href'), '/dashboard/nfs', 'NFS row keeps its link');
    const sources = args.source ? '1 source configured' : '0 sources configured';
    checkEqual(await statusRow(page, 'status-sources'), ['Database Pool', 'Running', sources], 'Database Pool row counts the sources');
    checkEqual(await statusRow(page, 'status-vector'), ['Vector/RAG Storage', 'Disabled', 'Configure embeddings'], 'vector row while vector storage is off');
    checkEqual(await statusRow(page, 'status-science'), ['Scientific APIs', 'Available', '210+ scientific databases'], 'science row');
    checkEqual(page.errors, [], 'overview without script errors');
    await screenshot(page, 'overview-' + (storageOn ? 'storage' : 'no-storage'));
    await page.close();

    // Turned on through its own route, vector storage shows as running on the next refresh.
    if (args['vector-on']) {
        const config = await (await request.get(args.base + '/api/v1/vector/config')).json();
        config.enabled = true;
        config.storage_path = args['vector-on'];
        config.embedding.type = 1;  // the local hashing embedder: no server needed
        const put = await request.put(args.base + '/api/v1/vector/config', { data: config });
        check(put.ok(), 'vector storage enabled through its route');
        // Running means its embedder answers too: the daemon asks it in the background.
        check(await waitUntil(async () => (await (await request.get(args.base + '/api/v1/vector/health')).json()).embedding_available === true),
            'the daemon found its embedder');
        const again = await openPage(context, '/dashboard');
        check(await waitUntil(async () => (await statusRow(again, 'status-vector'))[1] === 'Running'), 'vector row says Running once enabled');
        await again.close();
    }
});
