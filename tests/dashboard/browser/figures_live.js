// Figures that must follow what the daemon stores, against its own routes:
//   --case vector  the vector page's "Documents" card counts every stored document, also after
//                  the configuration was saved again (--vectors DIR: the vector path)
//   --case swarms  the storage page's "Swarm Results" figure counts the swarm routes' lists
'use strict';
const { args, enableVectorStorage, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

async function vectorDocuments(context) {
    const request = context.request;
    const api = args.base + '/api/v1';
    check(await enableVectorStorage(request, args.vectors, { chunk_size: 60, chunk_overlap: 0 }), 'vector storage enabled');
    check((await request.post(api + '/tenants', { data: { id: 'acme', name: 'Acme' } })).ok(), 'tenant acme');
    check((await request.post(api + '/vector/namespaces/acme', { data: { id: 'papers', name: 'Papers' } })).ok(), 'namespace acme/papers');
    check((await request.post(api + '/vector/namespaces/default', { data: { id: 'default', name: 'Default' } })).ok(), 'namespace default/default');
    const text = Array.from({ length: 12 }, (_, i) => 'Paper ' + i + ' measures how vectors are stored.').join(' ');
    for (const [tenant, ns, body] of [['acme', 'papers', text], ['default', 'default', 'One short note.']]) {
        const res = await (await request.post(api + '/vector/ingest', { data: { tenant_id: tenant, namespace_id: ns, text: body, source: 'test' } })).json();
        check(res.success !== false && res.added_count > 0, 'ingested ' + res.added_count + ' into ' + tenant + '/' + ns);
    }
    // A changed configuration restarts the service over the same files.
    check(await enableVectorStorage(request, args.vectors, { chunk_size: 80, chunk_overlap: 0 }), 'configuration changed');

    const stored = {};
    for (const tenant of ['acme', 'default']) {
        for (const ns of await (await request.get(api + '/vector/namespaces/' + tenant)).json()) stored[tenant + '/' + ns.id] = ns;
    }
    const total = Object.values(stored).reduce((sum, ns) => sum + ns.document_count, 0);
    check(total > 2, total + ' documents stored: ' + JSON.stringify(Object.keys(stored).map(k => k + '=' + stored[k].document_count)));
    const one = await (await request.get(api + '/vector/namespaces/acme/papers')).json();
    checkEqual([one.document_count, one.total_chunks], [stored['acme/papers'].document_count, stored['acme/papers'].total_chunks],
        'one namespace reports what the list reports');
    const metrics = await (await request.get(api + '/vector/metrics')).json();
    checkEqual(metrics.total_documents, total, 'the metric counts every stored document');

    const page = await openPage(context, '/dashboard/vector');
    await waitUntil(async () => (await page.textContent('#total-documents')) !== '-');
    checkEqual(await page.textContent('#total-documents'), String(metrics.total_documents), 'Documents card shows the metric');
    checkEqual(await page.textContent('#total-documents'), String(total), 'Documents card shows what is stored');
    // The page's own first namespace list (of "default") is still on its way after the figures:
    // choose the tenant once it is in, so that it does not land over acme's.
    check(await waitForPageIdle(page), 'vector page loaded');
    await page.selectOption('#namespace-tenant', 'acme');
    const row = page.locator('#namespaces-table tr', { hasText: 'Papers' });
    await row.waitFor();
    checkEqual((await row.locator('td').allTextContents()).slice(2, 4),
        [String(stored['acme/papers'].document_count), String(stored['acme/papers'].total_chunks)], 'namespace row shows the list');
    checkEqual(page.errors, [], 'vector page without script errors');
    await screenshot(page, 'vector-documents');
    await page.close();
}

async function swarmResults(context) {
    const request = context.request;
    const api = args.base + '/api/v1';
    check((await request.post(api + '/tenants', { data: { id: 'acme', name: 'Acme' } })).ok(), 'tenant acme');
    const put = await request.put(api + '/swarms/acme/run-1/result', { data: { answer: 42 } });
    check(put.ok(), 'swarm result stored: ' + put.status());
    let total = 0;
    for (const t of await (await request.get(api + '/tenants')).json()) {
        const swarms = await (await request.get(api + '/swarms/' + encodeURIComponent(t.id))).json();
        check(Array.isArray(swarms), 'swarms of ' + t.id + ' listed');
        total += swarms.length;
    }
    checkEqual(total, 1, 'the swarm routes list one result');
    const page = await openPage(context, '/dashboard/storage');
    await waitUntil(async () => (await page.textContent('#swarm-count')) !== '-');
    checkEqual(await page.textContent('#swarm-count'), String(total), 'Swarm Results figure follows the swarm routes');
    check(await waitForPageIdle(page), 'storage page handled every answer');
    checkEqual(page.errors, [], 'storage page without script errors');
    checkEqual(page.consoleErrors, [], 'storage page without console errors');
    await page.close();
}

run(async context => {
    if (args.case === 'vector') await vectorDocuments(context);
    else if (args.case === 'swarms') await swarmResults(context);
    else check(false, 'unknown case ' + args.case);
});
