// The page frame and the shared script's utilities in a real browser.
'use strict';
const { args, STATE_WAIT_MS, waitUntil, waitForPageIdle, check, checkEqual, openPage, fakeRoute, screenshot, waitForToast, run } = require('./harness');

const PAGES = [
    ['/dashboard', 'Overview'], ['/dashboard/nfs', 'NFS Settings'], ['/dashboard/storage', 'Storage'],
    ['/dashboard/databases', 'Databases'], ['/dashboard/vector', 'Vector/RAG'], ['/dashboard/science', 'Scientific APIs'],
    ['/dashboard/agents', 'Agents'], ['/dashboard/virozuzavi', 'VirOzuzAvi'],
];

run(async context => {
    for (const [path, title] of PAGES) {
        const page = await openPage(context, path);
        await page.waitForLoadState('load');
        checkEqual(await page.title(), title + ' - Korvax Data Worker', path + ' title');
        const active = await page.$$eval('.nav-item.active', els => els.map(e => e.textContent.trim()));
        checkEqual(active, [title], path + ' marks its own sidebar entry');
        checkEqual(page.errors, [], path + ' runs without script errors');
        await screenshot(page, path.replace(/\//g, '_'));
        await page.close();
    }

    const page = await openPage(context, '/dashboard');
    const utils = await page.evaluate(() => ({
        zero: formatBytes(0), mb: formatBytes(1048576), kb: formatBytes(1536), gb: formatBytes(5 * 1073741824),
        escaped: escapeHtml('<a href="x">&\'</a>'),
        links: [safeUrl('https://x.test/docs'), safeUrl('http://x.test'), safeUrl('javascript:alert(1)'), safeUrl('data:text/html,x'), safeUrl(7)],
    }));
    checkEqual([utils.zero, utils.mb, utils.kb, utils.gb], ['0 B', '1 MB', '1.5 KB', '5 GB'], 'formatBytes');
    checkEqual(utils.escaped, '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;', 'escapeHtml covers & < > " \'');
    checkEqual(utils.links, ['https://x.test/docs', 'http://x.test', '#', '#', '#'], 'links accept only http and https');

    // A toast appears with its text and type; a success goes away by itself, an error stays
    // until its close button dismisses it.
    await page.evaluate(() => showToast('Hello <b>toast</b>', 'success'));
    const toast = page.locator('.alert.alert-success', { hasText: 'Hello <b>toast</b>' });
    // Read from the page's log of toasts: on a busy machine the toast may be gone by now.
    const shown = await waitForToast(page, 'Hello <b>toast</b>');
    checkEqual([shown.text, shown.className], ['Hello <b>toast</b>', 'alert alert-success'], 'toast shows its message as text');
    await toast.waitFor({ state: 'detached', timeout: STATE_WAIT_MS });
    check(true, 'a success toast goes away by itself');
    await page.evaluate(() => showToast('Hello <b>error</b>', 'danger'));
    const error = page.locator('.alert.alert-danger', { hasText: 'Hello <b>error</b>' });
    await error.waitFor({ state: 'visible' });
    checkEqual(await error.textContent(), 'Hello <b>error</b>', 'an error toast\'s text is its message');
    await error.getByRole('button', { name: 'Dismiss' }).click();
    await error.waitFor({ state: 'detached', timeout: STATE_WAIT_MS });
    check(true, 'an error toast is dismissed with its button');
    await page.close();

    // Tabs and dialogs on the scientific APIs page.
    const science = await openPage(context, '/dashboard/science');
    check(await science.isVisible('#api-rest') && !(await science.isVisible('#api-examples')), 'REST tab shown first');
    await science.click('.tab[data-tab="api-examples"]');
    check(await science.isVisible('#api-examples') && !(await science.isVisible('#api-rest')), 'switchTab shows the chosen tab');
    checkEqual(await science.getAttribute('.tab.active', 'data-tab'), 'api-examples', 'switchTab marks the chosen tab');
    await science.evaluate(() => openModal('auth-modal'));
    check(await science.isVisible('#auth-modal'), 'openModal shows the dialog');
    await science.click('#auth-modal .modal-close');
    check(!(await science.isVisible('#auth-modal')), 'the close button hides the dialog');
    // The provider choice as the daemon's catalogue left it: wait until the page has handled it.
    check(await waitForPageIdle(science), 'science page handled its catalogue');
    // Example selection fills endpoint and parameters.
    await science.selectOption('#query-provider', 'pdb');
    checkEqual([await science.inputValue('#query-endpoint'), await science.inputValue('#query-params')], ['core/entry/4HHB', '{}'], 'pdb example');
    await science.selectOption('#query-provider', 'zbmath');
    checkEqual([await science.inputValue('#query-endpoint'), await science.inputValue('#query-params')], ['', '{}'], 'provider without example');
    const groupLabels = await science.$$eval('#query-provider optgroup', gs => gs.map(g => g.label));
    check(groupLabels.includes('Genomics & Life Science') && groupLabels.includes('Informatics & CS'), 'group labels show a plain ampersand');
    checkEqual(await science.$$eval('#query-provider option', os => os.length), 134, 'provider select holds the 134 catalogue providers');
    await science.close();

    // Behind the controller's proxy: every request and every dashboard link goes through the
    // prefix, on every page (the agents and VirOzuzAvi pages and the cluster resources included).
    const proxiedPages = ['/dashboard', '/dashboard/vector', '/dashboard/agents', '/dashboard/virozuzavi', '/dashboard/science'];
    let proxied = null;
    let prefixed = null;
    for (const pagePath of proxiedPages) {
        const p = await context.newPage();
        await p.addInitScript(() => { window.COMPONENT_API_BASE = '/proxy/dw-1'; });
        const through = await fakeRoute(p, '**/proxy/dw-1/api/v1/**', call =>
            (call.url.endsWith('/api/v1/tenants') ? { json: [] } : { json: { error: 'not here' } }));
        const direct = await fakeRoute(p, /^http:\/\/127\.0\.0\.1:\d+\/api\/v1\//, () => ({ json: { error: 'unproxied' } }));
        await p.goto(args.base + pagePath);
        await p.waitForLoadState('load');
        // The page's loaders run at DOMContentLoaded, but a loaded machine may record their
        // intercepted requests after the network counts as idle: wait for them, not for a moment,
        // and for the page to have handled every answer (loaders chain requests) before saying
        // that none went past the prefix.
        check(await waitForPageIdle(p), pagePath + ' handled the answers to its requests');
        check(await waitUntil(() => through.length > 0), pagePath + ' requests go through the prefix');
        checkEqual(direct.map(c => c.url), [], pagePath + ' sends nothing past the prefix');
        const hrefs = await p.$$eval('a[href*="/dashboard"]', as => as.map(a => a.getAttribute('href')));
        checkEqual(hrefs.filter(h => !h.startsWith('/proxy/dw-1/dashboard')), [], pagePath + ' dashboard links go through the prefix');
        if (pagePath === '/dashboard/vector') { proxied = p; prefixed = through; } else { await p.close(); }
    }
    const hrefs = await proxied.$$eval('.nav-item', as => as.map(a => a.getAttribute('href')));
    checkEqual(hrefs[0], '/proxy/dw-1/dashboard', 'Overview link gets the proxy prefix');
    checkEqual(hrefs[1], '/proxy/dw-1/dashboard/nfs', 'page links get the proxy prefix');
    const asked = part => waitUntil(() => prefixed.some(c => c.url.includes(part)));
    check(await asked('/proxy/dw-1/api/v1/vector/config'), 'API requests go through the prefix');
    check(await asked('/proxy/dw-1/api/v1/data/cluster-resources'), 'cluster resources go through the prefix');
    // Error documents where lists were expected leave the placeholders as they were.
    check(await asked('/vector/namespaces/default'), 'namespaces requested');
    check(await waitForPageIdle(proxied), 'vector page handled the error documents');
    checkEqual((await proxied.textContent('#namespaces-table')).trim(), 'No namespaces found. Create one to start indexing documents.', 'namespace placeholder kept after an error document');
    checkEqual(await proxied.textContent('#total-documents'), '-', 'figures kept after an error document');
    await proxied.close();
});
